#pragma once
// The one clock the stages of a run are timed with, the build's and every
// card's. Stages begin one after another: each ends where the next begins,
// the last where end() is called. Times count from the clock's creation on
// the time source it is given: the host's steady clock for the build, the
// card's platform clock for a card job (virtual and exact on the simulated
// card).

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "breakcheck/result.hpp"

namespace breakcheck {

class StageClock {
 public:
  using Now = std::function<std::chrono::nanoseconds()>;

  StageClock(Now now, std::vector<Stage>& stages)
      : now_(std::move(now)), stages_(stages), origin_(now_()) {}

  // The time source of the host's steady clock.
  [[nodiscard]] static Now steady() {
    return [] { return std::chrono::steady_clock::now().time_since_epoch(); };
  }

  // Ends the stage that is open, if any, and opens `name`.
  void begin(std::string_view name) {
    end();
    stages_.push_back(Stage{std::string(name), now_() - origin_, {}});
    open_ = true;
  }
  void end() {
    if (!open_) return;
    stages_.back().duration = now_() - origin_ - stages_.back().start;
    open_ = false;
  }

 private:
  Now now_;
  std::vector<Stage>& stages_;
  std::chrono::nanoseconds origin_;
  bool open_ = false;
};

}  // namespace breakcheck
