/*
 * Joins the retained symbols of each compilation, in plan order and with duplicates kept, for the
 * runtime link options.
 */
#include "ipu_package_builder/kernel_plan.hpp"

namespace ipu_codegen {

std::vector<std::string> KernelBuildPlan::retained_symbols() const {
  std::vector<std::string> symbols;
  for (const KernelCompilation& compilation : compilations) {
    symbols.insert(symbols.end(), compilation.retained_symbols.begin(),
                   compilation.retained_symbols.end());
  }
  return symbols;
}

}  // namespace ipu_codegen
