// The data and index file names a run works on.
#ifndef TARVEK_FILE_NAMES_H
#define TARVEK_FILE_NAMES_H

#include <string>

// Gives `name` the extension `extension` (".DAT", ".NDX"): the first "." of
// the name, wherever it stands, and all after it are replaced by the
// extension; a name without a "." gets it appended.
std::string force_extension(const std::string& name, const char* extension);

#endif
