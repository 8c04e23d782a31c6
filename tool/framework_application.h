// Stands in for the framework's application object: the program holds one,
// made before main() runs and gone when the process ends, and never calls it.
#pragma once

namespace oculatra::tool {

class FrameworkApplication {
 public:
  FrameworkApplication() noexcept = default;
};

}  // namespace oculatra::tool
