#pragma once
// KernelBuildPlan: the compiled kernels a compiler front end would attach to a
// package, with the lookup tables of its kernel families. This system has no
// such front end and always uses the empty default plan; the plan still takes
// part in every runtime link, so a front end's kernels join the retained
// roots without another code path.

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace ipu_codegen {

struct KernelCompilation {
  std::string_view source;  // static source text
  std::string name;
  std::vector<std::string> flags;
  std::vector<std::string> retained_symbols;

  friend bool operator==(const KernelCompilation&, const KernelCompilation&) = default;
};

struct KernelBuildPlan {
  std::vector<KernelCompilation> compilations;
  std::map<std::string, std::string> gemm_rows;
  std::map<std::string, std::string> gemm_symbols;
  std::map<std::string, std::string> attention_symbols;
  std::vector<std::string> attention_stage_symbols;
  std::map<std::string, std::string> rearrange_symbols;
  std::map<std::string, std::string> unpack_output_symbols;

  // The retained symbols of every compilation, in compilation order and in
  // each list's order; nothing for the default plan.
  [[nodiscard]] std::vector<std::string> retained_symbols() const;

  friend bool operator==(const KernelBuildPlan&, const KernelBuildPlan&) = default;
};

}  // namespace ipu_codegen
