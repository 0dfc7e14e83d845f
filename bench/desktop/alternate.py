#!/usr/bin/env python3
"""Times whole processes, the commands taking turns within each round, so that a machine whose
load changes during the run weighs on every command alike (hyperfine runs all of one command's
runs before the next's). Prints each command's median, its spread and its ratio to the last
command, the baseline.

    alternate.py --runs N [--warmup W] [--goal G] NAME=COMMAND ... BASELINE=COMMAND

A command is split into words as a shell would split it and started without a shell; its
output is discarded, and a failed run ends the measurement. With --goal, the ratio of the first
command is printed next to it.
"""
import argparse
import shlex
import statistics
import subprocess
import sys
import time


def timed(words):
    started = time.perf_counter()
    subprocess.run(words, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    return (time.perf_counter() - started) * 1000


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=10)
    parser.add_argument("--warmup", type=int, default=2)
    parser.add_argument("--goal", type=float)
    parser.add_argument("commands", nargs="+", metavar="NAME=COMMAND")
    options = parser.parse_args()
    commands = [(name, shlex.split(command)) for name, command in
                (given.split("=", 1) for given in options.commands)]
    times = {name: [] for name, _ in commands}
    for round_number in range(options.warmup + options.runs):
        for name, words in commands:
            elapsed = timed(words)
            if round_number >= options.warmup:
                times[name].append(elapsed)
    baseline = statistics.median(times[commands[-1][0]])
    width = max(len(name) for name, _ in commands)
    for name, _ in commands:
        measured = times[name]
        median = statistics.median(measured)
        print("%-*s  median %7.1f ms  (%7.1f … %7.1f)  %.2f× the baseline"
              % (width, name, median, min(measured), max(measured), median / baseline))
    if options.goal:
        first = statistics.median(times[commands[0][0]])
        print("%s / %s (median): %.2f (goal: within %.2f)"
              % (commands[0][0], commands[-1][0], first / baseline, options.goal))


if __name__ == "__main__":
    sys.exit(main())
