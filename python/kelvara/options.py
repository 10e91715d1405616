"""The options that every tool's command line shares in one form."""


def add_talk_options(parser, quiet_help, verbose_help):
    """Adds -q/--quiet and -v/--verbose to `parser`, which exclude each other, with the tool's own
    words for what each leaves out or adds."""
    talk = parser.add_mutually_exclusive_group()
    talk.add_argument("-q", "--quiet", action="store_true", help=quiet_help)
    talk.add_argument("-v", "--verbose", action="store_true", help=verbose_help)


def usable_cores():
    """The CPUs this process may run on (its affinity, which a batch system or taskset narrows),
    at least 1: every tool's default for --cores."""
    import os

    try:
        return max(1, len(os.sched_getaffinity(0)))
    except (AttributeError, OSError):
        return max(1, os.cpu_count() or 1)


ONE_CORE = "accepted as every tool takes it; this tool works on one core"


def cores(text):
    """An argument type for --cores: a whole number of 1 or more."""
    import argparse

    try:
        n = int(text)
    except ValueError:
        n = 0
    if n < 1:
        raise argparse.ArgumentTypeError(f"needs a whole number of 1 or more, not {text!r}")
    return n


def add_cores_option(parser, use=None):
    """Adds --cores N to `parser`, the same in every tool: a whole number of 1 or more, by default
    usable_cores(). `use` says what the tool runs on them (\"kelvara runs at once\"); None for a
    tool that does nothing in parallel, whose help then says it works on one core."""
    default = "the CPUs this process may use"
    parser.add_argument("--cores", type=cores, default=usable_cores(), metavar="N",
                        help=f"{use} (default: {default})" if use else f"{ONE_CORE} (default: {default})")
