// One callable made of several lambdas, for std::visit over a variant: each alternative goes
// to the lambda that takes it, and an alternative that none takes fails to compile (as long
// as no lambda takes `auto`).
#pragma once

namespace sv::proto {

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace sv::proto
