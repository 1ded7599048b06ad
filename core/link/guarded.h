// How the drivers' exported functions reach their objects: no exception
// leaves them, and a call acts only on a registered object, which it holds
// until it returns.
#pragma once

namespace Tolva::Link {

// The body's result, or `failure` when it throws.
template <typename Result, typename Body>
Result Guarded(Result failure, Body body) noexcept {
    try {
        return body();
    } catch (...) {
        return failure;
    }
}

// "Valid only": body(object) under a Hold of the identifier; `failure` for an
// identifier that names no object.
template <typename Hold, typename Result, typename Body>
Result OnValid(long id, Result failure, Body body) noexcept {
    return Guarded(failure, [&] {
        const Hold object(id);
        return object ? body(*object) : failure;
    });
}

}  // namespace Tolva::Link
