#pragma once

// The desktop's own file-open dialog for the application picker: one file type group
// "Executables" that lets every file through. Gives the chosen path, or nothing when the user
// cancels.

#include <optional>
#include <string>

#include "base/task.h"

namespace tovira {

base::Task<std::optional<std::string>> chooseExecutableFile();

} // namespace tovira
