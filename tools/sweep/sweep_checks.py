# Parameter checks of every member of a sweep: kelvara-check's warnings about each member's model_param.nml.
"""kelvara-check on every member's parameters, without reading the forcing per member.

The site check runs kelvara-check once per site on its first member.  The
parameters differ from member to member, so each member's model_param.nml is
checked too: in a scratch directory whose forcing file is a stand-in of the
site's first records, so that the check reads a few lines instead of the
forcing.  Only the checker's checks of the five real parameters are kept (a
carrying capacity not above the initial concentration, a growth rate of zero,
results columns that would be infinite, zero or negative); what depends on the
forcing is the site check's.  The answers are
kept in OUTPUT/.sweep/param-checks.json by the text of model_param.nml and the
checker's identity, so that a member is checked once.
"""

import concurrent.futures
import hashlib
import json
import os
import shutil
import subprocess

import sweep_batch
from kelvara_sweep import REAL_PARAMETERS
from sweep_plan import PLAN_DIR

CACHE = "param-checks.json"
# Lines of the site's forcing file that the stand-in holds (header and first records).
STAND_IN_LINES = 4
STAND_IN_BYTES = 1 << 16
PREFIX = "model_param.nml:"


# Changes whenever what is kept of the checker's lines changes, so that older answers are not used.
RULES = 1


def _identity(path):
    try:
        st = os.stat(path)
    except OSError:
        return None
    return [path, st.st_size, st.st_mtime_ns, RULES]


def _stand_in(site, directory):
    """A directory holding the site's first forcing records under the site's forcing name."""
    os.makedirs(directory, exist_ok=True)
    with open(site.forcing, "rb") as f:
        head = f.read(STAND_IN_BYTES)
    lines = head.split(b"\n")[:STAND_IN_LINES]
    target = os.path.join(directory, site.fname + "_i.csv")
    with os.fdopen(sweep_batch.create_exclusive(target), "wb") as f:
        f.write(b"\n".join(lines) + b"\n")


def _check_one(checker, directory):
    """kelvara-check's lines about model_param.nml in `directory`, or None when it could not check."""
    try:
        done = subprocess.run([checker], cwd=directory, capture_output=True, text=True, errors="replace",
                              timeout=120)
    except (OSError, subprocess.TimeoutExpired):
        return None
    if done.returncode == 3:
        return None
    return [ln for ln in done.stdout.splitlines() if _about_parameters(ln)]


def _about_parameters(line):
    """Whether a checker line is one of its checks of the five real parameters (which begin with the
    parameter's name); what it says of DTYPE and CAL_STEP against the forcing is the site check's."""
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
        sites = {}
        for key, (m, text) in todo.items():
            if m.site.name not in sites:
                sites[m.site.name] = os.path.join(top, "site-" + m.site.name)
                _stand_in(m.site, sites[m.site.name])
            d = os.path.join(top, key)
            os.makedirs(d)
            with open(os.path.join(d, "file_path.nml"), "w", encoding="utf-8") as f:
                f.write("&FPATH\n"
                        f" FNAME = '{m.site.fname.replace(chr(39), chr(39) * 2)}'\n"
                        f" INFILE = '../site-{m.site.name}'\n"
                        " OUTFILE = '.'\n/\n")
            with open(os.path.join(d, "model_param.nml"), "w", encoding="utf-8") as f:
                f.write(text)
        with concurrent.futures.ThreadPoolExecutor(max_workers=workers or os.cpu_count() or 1) as pool:
            found = dict(zip(todo, pool.map(lambda k: _check_one(checker, os.path.join(top, k)), todo)))
        shutil.rmtree(top, ignore_errors=True)
        answers.update({k: v for k, v in found.items() if v is not None})
        used = set(keys.values())
        sweep_batch.write_atomically(cache_path, json.dumps(
            {"checker": identity, "answers": {k: v for k, v in answers.items() if k in used}}))
    return {mid: answers[key] for mid, key in keys.items() if answers.get(key)}
