"""Timing shared by the whole-call benchmarks."""
import timeit


def best_times(ours, theirs, number, repeat, their_number=None):
    """Best time per call of each, measured in alternation so that both see the
    same phases of a machine whose speed drifts. `theirs` runs `their_number`
    times a round (`number` unless given), for a baseline much slower than ours."""
    if their_number is None:
        their_number = number
    best_ours = best_theirs = float("inf")
    for _ in range(repeat):
        best_ours = min(best_ours, timeit.timeit(ours, number=number) / number)
        best_theirs = min(best_theirs, timeit.timeit(theirs, number=their_number) / their_number)
    return best_ours, best_theirs
