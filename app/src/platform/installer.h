#pragma once
// Handing the machine over to an update's installer program.

#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace wordwhirl::platform {

class Installer {
 public:
  virtual ~Installer() = default;

  // Writes `program` to a private temporary file, starts it detached from
  // this process with `arguments`, and then ends this process with exit
  // code 0. Returns only with the reason the installer could not be
  // started, or where ending the process is left to the caller.
  virtual Outcome start_and_exit(std::string_view program,
                                 const std::vector<std::string>& arguments) = 0;
};

}  // namespace wordwhirl::platform
