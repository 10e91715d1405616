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
