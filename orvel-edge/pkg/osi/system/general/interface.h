// Reboot and upload-and-execute: the device reboots on request, and a program a client
// uploads (one executable file, or a tar archive whose top level holds the program
// "run") is saved into a fresh upload directory and run once, as a task, with that
// directory as its working directory. The directory goes with the run.
//
//   general::KRTProvider p;
//   Result<std::string> run = p.UploadTar(part_fd, "bundle.tar.gz");  // <dir>/run
//   ... a task with `*run` as its user data, whose work is p.Execute ...
//   Status st = p.Reboot();
//
// Providers hold no state; any number of them may be used from any threads at once.
#pragma once

#include <string>

#include "common/context.h"
#include "common/error.h"
#include "orvel-edge/pkg/task_manager/task.h"

namespace orvel::edge::osi::general {

// An upload that is not what its mode needs; a caller answers it with 400. Wrapped,
// never returned alone: "file format invalid: run file not found in tar".
inline const Error ErrFileFormatInvalid = Error::New("file format invalid");

class Provider {
 public:
  virtual ~Provider() = default;
  // The task's work: `userdata` holds the program's path (std::string). Runs it and
  // returns its standard output and error as the log; the program's directory is
  // removed on every way out.
  virtual task_manager::TaskOutput Execute(const Context& ctx, const task_manager::UserData& userdata) const = 0;
  // Runs the operating system's "reboot" and waits for it.
  [[nodiscard]] virtual Status Reboot() const = 0;
  // Saves the stream read from `input` as `filename` in a new upload directory; the
  // file's path. `filename` must already be a valid file name.
  [[nodiscard]] virtual Result<std::string> Upload(int input, const std::string& filename) const = 0;
  // Extracts the tar (or tar.gz) stream read from `input` into a new upload directory;
  // the path of its program "run". `filename` plays no part.
  [[nodiscard]] virtual Result<std::string> UploadTar(int input, const std::string& filename) const = 0;
};

}  // namespace orvel::edge::osi::general
