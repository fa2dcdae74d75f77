#include "src/readers/bind_parts.h"

namespace vesk::readers::bind {

void define_mail_and_data(pybind11::module_& m) { (void)m; }

}  // namespace vesk::readers::bind
