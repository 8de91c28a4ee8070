// Actions: something to do in a page. An Action is anything with a
// `base::Status Do(const base::Context&) const` member; ActionFunc makes one
// of a plain function; Tasks is a list of actions that is itself an action.
// The scope an action runs in carries the command executor its commands go
// to (cdp/executor.h): Run sets it to the page's Target.
//
// Actions are values: built once, run by the task that runs them; an action
// that captures state answers for that state's thread-safety.
#pragma once

#include <concepts>
#include <functional>
#include <initializer_list>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace pixtrand::cdp {

class Action {
 public:
  using Func = std::function<base::Status(const base::Context&)>;

  Action() = default;
  template <class A>
  requires(!std::same_as<std::remove_cvref_t<A>, Action> &&
           requires(const A& a, const base::Context& c) {
             { a.Do(c) } -> std::same_as<base::Status>;
           }) Action(A a)  // NOLINT: implicit by design
      : fn_([a = std::move(a)](const base::Context& c) { return a.Do(c); }) {}

  [[nodiscard]] base::Status Do(const base::Context& ctx) const;

 private:
  friend Action ActionFunc(Func f);
  explicit Action(Func f, int) : fn_(std::move(f)) {}
  Func fn_;
};

// An action made of a plain function.
Action ActionFunc(Action::Func f);

// A list of actions that is itself an action: runs them in order and
// returns the first error, skipping the rest.
class Tasks {
 public:
  Tasks() = default;
  Tasks(std::initializer_list<Action> actions) : actions_(actions) {}
  explicit Tasks(std::vector<Action> actions) : actions_(std::move(actions)) {}
  void push_back(Action a) { actions_.push_back(std::move(a)); }
  [[nodiscard]] base::Status Do(const base::Context& ctx) const;

 private:
  std::vector<Action> actions_;
};

}  // namespace pixtrand::cdp
