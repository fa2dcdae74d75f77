#include "src/readers/bind_parts.h"

namespace vesk::readers::bind {

void define_office(pybind11::module_& m) { (void)m; }

}  // namespace vesk::readers::bind
