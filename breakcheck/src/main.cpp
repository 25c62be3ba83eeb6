// breakcheck CONFIG SDK: the probe run on the card behind /dev/ipu0.
#include <string>
#include <vector>

#include "breakcheck/run.hpp"
#include "support/out_of_memory.hpp"
#include "support/output_file.hpp"
#include "support/stream.hpp"

int main(int argc, char** argv) {
  support::hold_standard_descriptors();
  support::remove_temporaries_on_stop_signals();
  const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  return support::guard_main([&] {
    return breakcheck::run_main(arguments, ipu_driver::linux_platform(), stdout, stderr);
  });
}
