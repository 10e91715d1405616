"""The preload shim tests/shims/no_lock.c for the tests of the tools' locks: built with cc into a scratch
directory, and the environments that run a tool on a file system without flock, or without any
lock."""

import os
import shutil
import subprocess

SOURCE = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "shims", "no_lock.c")


def build(directory):
    """The path of the shim built in `directory`, or None where there is no C compiler."""
    cc = shutil.which("cc") or shutil.which("gcc")
    if cc is None:
        return None
    shim = os.path.join(directory, "no_locks.so")
    subprocess.run([cc, "-shared", "-fPIC", "-o", shim, SOURCE, "-ldl"], check=True, capture_output=True)
    return shim


def environment(shim, record_locks=True, **extra):
    """os.environ with the shim preloaded: no flock, and no fcntl locks either unless
    `record_locks`; `extra` added (KELVARA_NO_LOCK="1", say)."""
    env = dict(os.environ, LD_PRELOAD=shim, NO_LOCK_SHIM_FCNTL="0" if record_locks else "1", **extra)
    env.pop("KELVARA_NO_LOCK", None)
    env.update(extra)
    # A program of a sanitizer build takes the shim too, loaded before its sanitizer's runtime.
    env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"), "verify_asan_link_order=0"]))
    return env
