// The format readers' bindings, one file each beside bind.cpp (bind_<family>.cpp), so that families
// of formats grow apart. Each defines its readers and helpers on the module before the registry is
// built, which takes every reader that exists.
#pragma once

#include <pybind11/pybind11.h>

namespace vesk::readers::bind {

// Office documents: PDF, Word, spreadsheets, presentations, delimited text, RTF; format report.
void define_office(pybind11::module_& m);
// Pictures: OCR engines, rotation recovery, region OCR, captions, the image reader.
void define_images(pybind11::module_& m);
// Image captions can run here (images::captions_ready over the module's settings); the format
// report asks it.
bool captions_ready();
// Mail, e-books and OpenDocument, structured data, archives, subtitles.
void define_mail_and_data(pybind11::module_& m);

}  // namespace vesk::readers::bind
