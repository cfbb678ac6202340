// Small pieces shared by this package's sources (not for other packages): an owning
// file descriptor, the texts of system errors as the daemon writes them
// ("open /x: no such file or directory"), lexical path joining, and
// directory creation with missing parents.
//
// Everything here is stateless; UniqueFd objects belong to one thread at a time.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "common/error.h"
#include "common/path.h"
#include "common/unique_fd.h"
#include "common/text_forms.h"
#include "orvel-edge/internal/file/file.h"  // MkdirAll

namespace orvel::edge::file {

using orvel::UniqueFd;  // common/unique_fd.h

// "<op> <path>: <errno text>".
Error PathError(std::string_view op, std::string_view path, int err);

// Paths are cleaned with orvel::CleanPath (common/path.h).
// `a` and `b` joined with "/" and cleaned; an empty element is left out.
std::string JoinPath(std::string_view a, std::string_view b);
// All but the last element of `path`, cleaned ("a/b" -> "a", "b" -> ".").
std::string DirPath(std::string_view path);


}  // namespace orvel::edge::file
