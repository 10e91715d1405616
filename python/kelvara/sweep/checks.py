# Parameter checks of every member of a sweep: kelvara-check's warnings about each member's model_param.nml.
"""kelvara-check on every member's parameters, without reading the forcing per member.

The site check runs kelvara-check once per site on its first member.  The
parameters differ from member to member, so each member's model_param.nml is
checked too, by `kelvara-check --parameters` (its group and the checks of its
parameters alone: a carrying capacity not above the initial concentration, a
growth rate of zero, results columns that would be infinite, zero or negative),
many members' files to one checker process, each in a scratch directory.  The answers are kept in
OUTPUT/.sweep/param-checks.json by the text of model_param.nml and the checker's
identity, so that a member is checked once.
"""

import concurrent.futures
import hashlib
import json
import os
import shutil
import subprocess

from . import batch
from .file import REAL_PARAMETERS
from .plan import PLAN_DIR

CACHE = "param-checks.json"
PREFIX = "model_param.nml:"


# Changes whenever what is kept of the checker's lines changes, so that older answers are not used.
RULES = 2


def _identity(path):
    try:
        st = os.stat(path)
    except OSError:
        return None
    return [path, st.st_size, st.st_mtime_ns, RULES]


# Directories handed to one kelvara-check --parameters.
CHUNK = 500


def _check_chunk(checker, top, keys):
    """{key: kelvara-check's lines about the parameters in top/KEY/model_param.nml}; None for the
    keys it could not check."""
    try:
        done = subprocess.run([checker, "--parameters", "--"] + keys, cwd=top, capture_output=True, text=True,
                              errors="replace", timeout=600)
    except (OSError, subprocess.TimeoutExpired):
        return dict.fromkeys(keys)
    if done.returncode == 3:
        return dict.fromkeys(keys)
    found = {k: [] for k in keys}
    for line in done.stdout.splitlines():
        key, _, rest = line.partition("/")
        if key in found and _about_parameters(rest):
            found[key].append(rest)
    return found


def _about_parameters(line):
    """Whether a checker line is one of its checks of the five real parameters (they begin with the
    parameter's name)."""
    if not line.startswith(PREFIX):
        return False
    for severity in (": warning: ", ": error: "):
        if severity in line:
            message = line.split(severity, 1)[1]
            return any(message.startswith(name.upper() + " ") for name in REAL_PARAMETERS)
    return False


def check_members(sweep, checker, scratch, skip=(), workers=None):
    """{member id: [kelvara-check's lines about its model_param.nml]} of the members that have any,
    members of the sites in `skip` left out."""
    cache_path = os.path.join(sweep.output, PLAN_DIR, CACHE)
    identity = _identity(checker)
    try:
        with open(cache_path, encoding="utf-8") as f:
            cache = json.load(f)
        if cache.get("checker") != identity:
            cache = {}
    except (OSError, ValueError):
        cache = {}
    answers = cache.get("answers", {})
    todo = {}
    keys = {}
    for m in sweep.members:
        if m.site.name in skip:
            continue
        text = m.model_param_text()
        key = hashlib.sha256(text.encode("utf-8")).hexdigest()[:24]
        keys[m.id] = key
        if key not in answers and key not in todo:
            todo[key] = (m, text)
    if todo:
        top = os.path.join(scratch, "params")
        shutil.rmtree(top, ignore_errors=True)
        os.makedirs(top)
        for key, (_m, text) in todo.items():
            d = os.path.join(top, key)
            os.makedirs(d)
            with open(os.path.join(d, "model_param.nml"), "w", encoding="utf-8") as f:
                f.write(text)
        keys_todo = list(todo)
        chunks = [keys_todo[i:i + CHUNK] for i in range(0, len(keys_todo), CHUNK)]
        found = {}
        with concurrent.futures.ThreadPoolExecutor(max_workers=workers or os.cpu_count() or 1) as pool:
            for part in pool.map(lambda chunk: _check_chunk(checker, top, chunk), chunks):
                found.update(part)
        shutil.rmtree(top, ignore_errors=True)
        answers.update({k: v for k, v in found.items() if v is not None})
        used = set(keys.values())
        batch.write_atomically(cache_path, json.dumps(
            {"checker": identity, "answers": {k: v for k, v in answers.items() if k in used}}))
    return {mid: answers[key] for mid, key in keys.items() if answers.get(key)}
