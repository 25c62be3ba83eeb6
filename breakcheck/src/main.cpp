// breakcheck CONFIG SDK: the probe run on the card behind /dev/ipu0.
#include <string>
#include <vector>

#include "breakcheck/run.hpp"
#include "support/command_main.hpp"

int main(int argc, char** argv) {
  return support::command_main([&] {
    const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    return breakcheck::run_main(arguments, ipu_driver::linux_platform(), stdout, stderr);
  });
}
