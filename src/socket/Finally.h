#pragma once

// Runs Cleanup when the scope is left, also by an exception. What the cleanup
// raises is dropped: the outcome of the operation it ends is what counts.
template <typename F>
struct TFinally {
    F Cleanup;
    ~TFinally()
    {
        try {
            Cleanup();
        } catch (...) {
        }
    }
};
template <typename F>
TFinally(F) -> TFinally<F>;
