#include "front/file_names.h"

std::string force_extension(const std::string& name, const char* extension) {
    return name.substr(0, name.find('.')) + extension;
}
