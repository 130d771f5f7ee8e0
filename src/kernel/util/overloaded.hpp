// One visitor made of several lambdas, for std::visit.
#pragma once

namespace mirvak::kernel::util {

template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
// Spelled out for compilers without aggregate deduction (the clang of the fuzz build).
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

}  // namespace mirvak::kernel::util
