// For GoogleTest files only: a section file written again with its bytes as they now are, so that
// its checksums hold a change a test made on purpose, and the checks of the file's readers behind
// them (counts, offsets, indexes) can be tried.
#pragma once

#include "core/section_file.h"

#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

namespace vesk::testing {

inline void reseal(const std::string& dir, const std::string& name) {
  using namespace vesk::section_file;
  std::ifstream in(dir + "/" + name, std::ios::binary);
  const std::string f(std::istreambuf_iterator<char>(in), {});
  Header h;
  std::memcpy(&h, f.data(), sizeof h);
  Writer w(dir, name, std::string_view(h.magic, strnlen(h.magic, sizeof h.magic)), h.version);
  for (uint32_t i = 0; i < h.n_sections; ++i) {
    const SectionEntry& e = h.sections[i];
    w.begin(e.id, e.elem);
    w.append(f.data() + e.offset, e.count * e.elem);
    w.end();
  }
  for (size_t slot = 0; slot < kMetaSlots; ++slot) w.set_meta(slot, h.meta[slot]);
  ::close(w.finish(std::string(h.stamp, strnlen(h.stamp, sizeof h.stamp)), true));
}

}  // namespace vesk::testing
