# Sweep files of kelvara-sweep: reading, checking, and expanding them into members with their group files.
"""Sweep files and their members.

A sweep file names the sites (forcing file, dtype, cal_step), the fixed
parameters and the varied ones.  `load_sweep` reads and checks it and expands
it into members; every member is one kelvara run in its own working
directory, named by its site and a digest of its parameter values.
"""

import decimal
import hashlib
import itertools
import math
import os
import random
import re
import stat
import tomllib

from .. import errors, workdir
from ..workdir import quote_text
from . import batch

# The five real parameters of group MPARA, in the order of the group.
REAL_PARAMETERS = tuple(name.lower() for name in workdir.PARAMETERS)
# Integer parameter of group MPARA that may be fixed (kelvara keeps it but does not use it).
FIXED_INTEGERS = ("delt_t",)
SITE_KEYS = ("forcing", "dtype", "cal_step")
TOP_KEYS = ("output", "kelvara", "forcing_mode", "timeout", "defaults", "sites", "fixed", "vary", "latin_hypercube")

# Longest text that a group-file variable of file_path.nml holds.
PATH_TEXT_LIMIT = 200
INT32_MIN = -2147483648
INT32_MAX = 2147483647
# Most members one sweep may have: each is a directory and a job's share of work.
MEMBER_LIMIT = 100_000
# Hexadecimal digits of the parameter digest in a member's name.
MEMBER_DIGEST = 10
# Bounds of a sweep file: its size, how deep its tables and lists nest, and for YAML the
# aliases it may hold and the values they may stand for.
SWEEP_FILE_LIMIT = 16 << 20
NESTING_LIMIT = 32
ALIAS_LIMIT = 1000
NODE_LIMIT = 2_000_000

MODELS = batch.results_columns.MODELS
RESULTS_HEADER = tuple(c.name for c in batch.results_columns.COLUMNS)
RESULT_COLUMNS = RESULTS_HEADER[2:]
LONG_HEADER = ("member", "site", "dtype", "cal_step") + REAL_PARAMETERS + RESULTS_HEADER

SITE_NAME = re.compile(r"[A-Za-z0-9][A-Za-z0-9_.-]*\Z")
# Longest site name: a member's directory, "SITE-DIGEST", is one name of at most 255 bytes.
SITE_NAME_LIMIT = 255 - 1 - MEMBER_DIGEST
# Number texts accepted in a sweep file given as strings (YAML reads 1e-6 as a string).
NUMBER_TEXT = re.compile(r"[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?\Z")


class SweepError(errors.Refused):
    """A sweep file that cannot be run; the message says where and why."""


# ---------------------------------------------------------------- reading

def _read_bounded(path):
    """The bytes of a sweep file: a regular file of at most SWEEP_FILE_LIMIT bytes."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError as e:
        raise SweepError(f"cannot read sweep file {path}: {e.strerror}") from None
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            raise SweepError(f"{path}: the sweep file is not a regular file")
        chunks, size = [], 0
        while size <= SWEEP_FILE_LIMIT:
            chunk = os.read(fd, SWEEP_FILE_LIMIT + 1 - size)
            if not chunk:
                break
            chunks.append(chunk)
            size += len(chunk)
    except OSError as e:
        raise SweepError(f"cannot read sweep file {path}: {e.strerror}") from None
    finally:
        os.close(fd)
    if size > SWEEP_FILE_LIMIT:
        raise SweepError(f"{path}: the sweep file is larger than {SWEEP_FILE_LIMIT} bytes")
    return b"".join(chunks)


def _read_document(path):
    """Reads a TOML (.toml) or YAML (.yaml, .yml) sweep file into a dict."""
    ext = os.path.splitext(path)[1].lower()
    if ext not in (".toml", ".yaml", ".yml"):
        raise SweepError(f"{path}: a sweep file must end in .toml, .yaml or .yml")
    data = _read_bounded(path)
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError as e:
        raise SweepError(f"{path}: not UTF-8 text (byte {e.start + 1})") from None
    if ext == ".toml":
        try:
            doc = tomllib.loads(text)
        except tomllib.TOMLDecodeError as e:
            raise SweepError(f"{path}: not a valid TOML file: {e}") from None
        except RecursionError:
            raise SweepError(f"{path}: values are nested deeper than a sweep file may nest them") from None
        _check_depth(doc, path)
    else:
        doc = _read_yaml(path, text)
    if not isinstance(doc, dict):
        raise SweepError(f"{path}: the sweep file must be a table of settings")
    return doc


def _check_depth(doc, path):
    """Refuses tables and lists nested deeper than NESTING_LIMIT."""
    todo = [(doc, 1)]
    while todo:
        value, depth = todo.pop()
        if isinstance(value, (dict, list)):
            if depth > NESTING_LIMIT:
                raise SweepError(f"{path}: values are nested deeper than {NESTING_LIMIT} levels")
            todo.extend((v, depth + 1) for v in (value.values() if isinstance(value, dict) else value))


def _yaml_bounds(path, text, loader):
    """Walks the YAML events (the parser keeps no call stack) and refuses a document nested
    deeper than NESTING_LIMIT, with more than ALIAS_LIMIT aliases, or whose aliases would
    build more than NODE_LIMIT nodes, before anything is built."""
    import yaml
    sizes = {}           # anchor -> nodes its value stands for
    stack = [[None, 0]]  # per open collection: its anchor, the nodes in it so far
    aliases = 0
    try:
        for event in yaml.parse(text, Loader=loader):
            if isinstance(event, (yaml.MappingStartEvent, yaml.SequenceStartEvent)):
                if len(stack) > NESTING_LIMIT:
                    raise SweepError(f"{path}:{event.start_mark.line + 1}: values are nested deeper than "
                                     f"{NESTING_LIMIT} levels")
                stack.append([event.anchor, 0])
            elif isinstance(event, (yaml.MappingEndEvent, yaml.SequenceEndEvent)):
                anchor, count = stack.pop()
                count += 1
                if anchor is not None:
                    sizes[anchor] = count
                stack[-1][1] += count
            elif isinstance(event, yaml.ScalarEvent):
                if event.anchor is not None:
                    sizes[event.anchor] = 1
                stack[-1][1] += 1
            elif isinstance(event, yaml.AliasEvent):
                aliases += 1
                if aliases > ALIAS_LIMIT:
                    raise SweepError(f"{path}:{event.start_mark.line + 1}: more than {ALIAS_LIMIT} aliases")
                stack[-1][1] += sizes.get(event.anchor, 1)
            if stack[-1][1] > NODE_LIMIT:
                raise SweepError(f"{path}:{event.start_mark.line + 1}: the document stands for more than "
                                 f"{NODE_LIMIT} values")
    except yaml.YAMLError as e:
        raise SweepError(f"{path}: not a valid YAML file: {_one_line(e)}") from None


def _one_line(error):
    return " ".join(str(error).replace("\"<unicode string>\"", "the file").split())


def _read_yaml(path, text):
    """A YAML document whose mappings are refused when a key appears twice.  Merge keys
    (<<) work as YAML defines them: a key of the mapping itself wins over a merged one.
    Dates stay texts (a sweep file holds none), so 2019-02-30 is a text like any other."""
    import yaml

    class UniqueKeyLoader(yaml.SafeLoader):
        def construct_mapping(self, node, deep=False):
            seen = {}
            for key_node, _value in node.value:
                if key_node.tag == "tag:yaml.org,2002:merge":
                    continue
                key = self.construct_object(key_node, deep=True)
                line = key_node.start_mark.line + 1
                try:
                    first = seen.get(key)
                except TypeError:          # a key that cannot be a dict key: let the loader say so
                    continue
                if first is not None:
                    raise SweepError(f"{path}:{line}: '{key}' is given twice (first on line {first})")
                seen[key] = line
            return super().construct_mapping(node, deep)

    UniqueKeyLoader.yaml_implicit_resolvers = {
        first: [(tag, regexp) for tag, regexp in resolvers if tag != "tag:yaml.org,2002:timestamp"]
        for first, resolvers in yaml.SafeLoader.yaml_implicit_resolvers.items()}
    _yaml_bounds(path, text, UniqueKeyLoader)
    try:
        return yaml.load(text, Loader=UniqueKeyLoader)
    except yaml.YAMLError as e:
        raise SweepError(f"{path}: not a valid YAML file: {_one_line(e)}") from None
    except (ValueError, TypeError, RecursionError) as e:
        raise SweepError(f"{path}: not a usable YAML file: {_one_line(e)}") from None


def _check_keys(table, allowed, where):
    for key in table:
        if key not in allowed:
            raise SweepError(f"{where}: unknown setting '{key}' (known: {', '.join(allowed)})")


def _real(value, where):
    """A finite real from a sweep-file value: a number, or a text in number form."""
    if isinstance(value, bool):
        raise SweepError(f"{where}: {value!r} is not a number")
    if isinstance(value, str):
        if not NUMBER_TEXT.match(value.strip()):
            raise SweepError(f"{where}: '{value}' is not a number")
        value = float(value.strip())
    if isinstance(value, int):
        try:
            value = float(value)
        except OverflowError:
            raise SweepError(f"{where}: a whole number of {len(str(abs(value)))} digits is too large") from None
    if not isinstance(value, float):
        raise SweepError(f"{where}: {value!r} is not a number")
    if not math.isfinite(value):
        raise SweepError(f"{where}: {value!r} is refused: parameters must be finite numbers")
    return value


def _decimal(value):
    """The decimal number that a sweep-file value was written as (0.1 stays 0.1)."""
    if isinstance(value, str):
        return decimal.Decimal(value.strip())
    if isinstance(value, int):
        return decimal.Decimal(value)
    return decimal.Decimal(repr(value))


def _integer(value, where, low=INT32_MIN, high=INT32_MAX):
    if isinstance(value, bool) or not isinstance(value, int):
        raise SweepError(f"{where}: {value!r} is not a whole number")
    if not low <= value <= high:
        raise SweepError(f"{where}: {value} is outside {low} ... {high}")
    return value


def _check_steps(dtype, cal_step, where):
    """Refuses dtype and cal_step that make kelvara divide by zero or overflow."""
    step_minutes = cal_step // 60
    if step_minutes == 0:
        raise SweepError(f"{where}: cal_step = {cal_step} is below 60 seconds")
    if dtype * 60 > INT32_MAX:
        raise SweepError(f"{where}: dtype = {dtype} is too large (dtype * 60 overflows)")
    if dtype // step_minutes == 0 or (dtype * 60) // cal_step == 0:
        raise SweepError(f"{where}: dtype = {dtype} minutes is shorter than the model step "
                         f"cal_step = {cal_step} seconds")


def _range_values(entry, where):
    """(count, values()) of a range {start, stop, step}: start, start + step, ... up to and
    including stop.

    The values are computed in decimal arithmetic from the numbers as written,
    so that start 0.1, step 0.1 gives 0.1, 0.2, 0.3 and not 0.30000000000000004.
    """
    _check_keys(entry, ("start", "stop", "step"), where)
    for key in ("start", "stop", "step"):
        if key not in entry:
            raise SweepError(f"{where}: a range needs start, stop and step ('{key}' is missing)")
        _real(entry[key], f"{where}.{key}")
    start, stop, step = (_decimal(entry[k]) for k in ("start", "stop", "step"))
    if step <= 0:
        raise SweepError(f"{where}: step must be greater than 0")
    if stop < start:
        raise SweepError(f"{where}: stop is below start")
    count = int((stop - start) / step) + 1
    return count, lambda: [_real(float(start + i * step), where) for i in range(count)]


def _vary_values(entry, where):
    """(count, values()) of a varied parameter: the values are made only when asked for,
    so that a sweep too large to run is refused before anything is built."""
    if isinstance(entry, list):
        if not entry:
            raise SweepError(f"{where}: the list of values is empty")
        values = [_real(v, f"{where}[{i + 1}]") for i, v in enumerate(entry)]
        seen = {}
        for i, v in enumerate(values, 1):
            text = real_text(v)
            if text in seen:
                raise SweepError(f"{where}[{i}]: {text} is already listed at [{seen[text]}]")
            seen[text] = i
        return len(values), lambda: values
    if isinstance(entry, dict):
        return _range_values(entry, where)
    raise SweepError(f"{where}: give a list of values or a range {{start, stop, step}}")


def latin_hypercube(ranges, size, seed):
    """A Latin hypercube sample: `size` points; for every parameter each of the
    `size` equal strata of its [low, high] holds exactly one point.

    `ranges` is a list of (name, low, high).  The sample depends only on the
    ranges in their order, `size` and `seed`.
    """
    rng = random.Random(seed)
    columns = []
    for _name, low, high in ranges:
        strata = list(range(size))
        rng.shuffle(strata)
        columns.append([low + (strata[i] + rng.random()) / size * (high - low) for i in range(size)])
    return [tuple(col[i] for col in columns) for i in range(size)]


class Site:
    """One site: its forcing file and the time settings that go with it."""

    def __init__(self, name, forcing, dtype, cal_step):
        self.name = name
        self.forcing = forcing          # absolute path of the forcing file
        self.dtype = dtype
        self.cal_step = cal_step
        # FNAME: the base name without "_i.csv"; INFILE: the directory.
        self.fname = os.path.basename(forcing)[: -len("_i.csv")]
        self.infile = os.path.dirname(forcing)


class Member:
    """One kelvara run: a site and one set of parameters, in members/<id>/ of the output directory."""

    def __init__(self, member_id, site, params, sweep):
        self.id = member_id
        self.site = site
        self.params = params            # dict of the five reals (and delt_t when fixed)
        self.directory = os.path.join("members", member_id)
        self.link_mode = sweep.forcing_mode == "link"
        self.results_name = site.fname + "_o.csv"

    def infile_text(self):
        return "." if self.link_mode else self.site.infile

    def file_path_text(self):
        """The text of file_path.nml (group FPATH)."""
        return ("&FPATH\n"
                f" FNAME = {quote_text(self.site.fname)}\n"
                f" INFILE = {quote_text(self.infile_text())}\n"
                f" OUTFILE = {quote_text('.')}\n"
                "/\n")

    def model_param_text(self):
        """The text of model_param.nml (group MPARA)."""
        lines = ["&MPARA"]
        if "delt_t" in self.params:
            lines.append(f" DELT_T = {self.params['delt_t']}")
        lines.append(f" DTYPE = {self.site.dtype}")
        lines.append(f" CAL_STEP = {self.site.cal_step}")
        for name in REAL_PARAMETERS:
            lines.append(f" {name.upper()} = {real_text(self.params[name])}")
        lines.append("/")
        return "\n".join(lines) + "\n"

    def link(self):
        """The forcing file and the name it is linked under in the member's directory, or None."""
        return [self.site.forcing, self.site.fname + "_i.csv"] if self.link_mode else None

    def parameter_fields(self):
        return [str(self.site.dtype), str(self.site.cal_step)] + [
            real_text(self.params[n]) for n in REAL_PARAMETERS]


class Sweep:
    """A checked sweep file and its members, sites in file order, parameter sets within each site."""

    def __init__(self):
        self.path = None
        self.output = None
        self.kelvara = None
        self.forcing_mode = "absolute"
        self.timeout = None
        self.sites = []
        self.members = []


def real_text(value):
    """A 64-bit real for a group file (workdir.real_text); SweepError where it has none."""
    try:
        return workdir.real_text(value)
    except ValueError as error:
        raise SweepError(str(error)) from None


def check_path_text(text, what):
    """Refuses a text that the group file cannot carry back unchanged as a file name."""
    try:
        size = len(text.encode("utf-8"))
    except UnicodeEncodeError:
        raise SweepError(f"{what} is not valid UTF-8: {text!r}") from None
    if size > PATH_TEXT_LIMIT:
        raise SweepError(f"{what} has {size} characters; the group file holds at most "
                         f"{PATH_TEXT_LIMIT}: {text}")
    if text != text.strip(" "):
        raise SweepError(f"{what} begins or ends with a blank, which kelvara drops: '{text}'")
    if any(ord(c) < 32 or ord(c) == 127 for c in text):
        raise SweepError(f"{what} holds a control character: {text!r}")
    if not text:
        raise SweepError(f"{what} is empty")


def check_workflow_path(text, what):
    """Refuses a path that the workflow could not carry: braces (its patterns) or a control
    character such as a line feed."""
    bad = [c for c in text if c in "{}" or ord(c) < 32 or ord(c) == 127]
    if bad:
        raise SweepError(f"{what} holds {bad[0]!r}, which the workflow cannot take in a path: {text!r}")


def load_sweep(path, output=None, sets=None):
    """Reads, checks and expands a sweep file.  Relative paths in it are taken
    from the directory of the sweep file; `output` (if given) overrides its output setting.
    `sets` (a sets.SetTable) gives the parameter sets in place of [vary] and
    [latin_hypercube]: a member per row and site (or of the row's own site)."""
    doc = _read_document(path)
    base = os.path.dirname(os.path.abspath(path))
    sweep = Sweep()
    sweep.path = os.path.abspath(path)
    _check_keys(doc, TOP_KEYS, path)

    out = output if output is not None else doc.get("output")
    if out is None:
        out = os.path.join(base, os.path.splitext(os.path.basename(path))[0] + "-sweep")
    elif not isinstance(out, str) or not out:
        raise SweepError(f"{path}: output must be a directory name")
    elif output is None:
        out = os.path.join(base, out)
    sweep.output = os.path.abspath(out)
    check_workflow_path(sweep.output, "the output directory")

    if "kelvara" in doc:
        if not isinstance(doc["kelvara"], str):
            raise SweepError(f"{path}: kelvara must be the path of the kelvara program")
        sweep.kelvara = os.path.join(base, os.path.expanduser(doc["kelvara"]))
    mode = doc.get("forcing_mode", "absolute")
    if mode not in ("absolute", "link"):
        raise SweepError(f"{path}: forcing_mode must be 'absolute' or 'link', not {mode!r}")
    sweep.forcing_mode = mode
    if "timeout" in doc:
        sweep.timeout = _real(doc["timeout"], f"{path}: timeout")
        if sweep.timeout <= 0:
            raise SweepError(f"{path}: timeout must be a number of seconds above 0")

    # Sites.
    defaults = doc.get("defaults", {})
    if not isinstance(defaults, dict):
        raise SweepError(f"{path}: [defaults] must be a table of site settings")
    _check_keys(defaults, SITE_KEYS, f"{path}: [defaults]")
    sites = doc.get("sites")
    if not isinstance(sites, dict) or not sites:
        raise SweepError(f"{path}: [sites] must name at least one site")
    for name, entry in sites.items():
        where = f"{path}: site '{name}'"
        if not SITE_NAME.match(str(name)):
            raise SweepError(f"{where}: a site name holds letters, digits, '_', '.' and '-' only")
        if len(str(name)) > SITE_NAME_LIMIT:
            raise SweepError(f"{path}: site '{str(name)[:20]}...': the name has {len(str(name))} characters; "
                             f"a site name has at most {SITE_NAME_LIMIT} (it names the members' directories)")
        if not isinstance(entry, dict):
            raise SweepError(f"{where}: give forcing, dtype and cal_step")
        _check_keys(entry, SITE_KEYS, where)
        entry = {**defaults, **entry}
        for key in SITE_KEYS:
            if key not in entry:
                raise SweepError(f"{where}: '{key}' is missing")
        forcing = entry["forcing"]
        if not isinstance(forcing, str) or not forcing:
            raise SweepError(f"{where}: forcing must be the path of the forcing file")
        forcing = os.path.abspath(os.path.join(base, os.path.expanduser(forcing)))
        if not os.path.basename(forcing).endswith("_i.csv") or os.path.basename(forcing) == "_i.csv":
            raise SweepError(f"{where}: the forcing file name must end in _i.csv: {forcing}")
        check_workflow_path(forcing, f"{where}: the forcing file")
        if not os.path.isfile(forcing):
            raise SweepError(f"{where}: no forcing file {forcing}")
        dtype = _integer(entry["dtype"], f"{where}: dtype", 1)
        cal_step = _integer(entry["cal_step"], f"{where}: cal_step", 1)
        _check_steps(dtype, cal_step, where)
        site = Site(str(name), forcing, dtype, cal_step)
        check_path_text(site.fname, f"{where}: FNAME")
        if mode == "absolute":
            check_path_text(site.infile, f"{where}: INFILE (the forcing file's directory)")
        sweep.sites.append(site)

    # Parameters: fixed, varied (full factorial) and Latin hypercube.
    fixed = doc.get("fixed", {})
    vary = doc.get("vary", {})
    lhs = doc.get("latin_hypercube")
    for table, name in ((fixed, "fixed"), (vary, "vary")):
        if not isinstance(table, dict):
            raise SweepError(f"{path}: [{name}] must be a table of parameters")
    _check_keys(fixed, REAL_PARAMETERS + FIXED_INTEGERS, f"{path}: [fixed]")
    _check_keys(vary, REAL_PARAMETERS, f"{path}: [vary]")
    fixed_values = {}
    for name, value in fixed.items():
        if name in FIXED_INTEGERS:
            fixed_values[name] = _integer(value, f"{path}: fixed.{name}")
        else:
            fixed_values[name] = _real(value, f"{path}: fixed.{name}")
    grid = [(name, _vary_values(entry, f"{path}: vary.{name}")) for name, entry in vary.items()]

    lhs_ranges, lhs_size, lhs_seed = [], 1, 0
    if lhs is not None:
        where = f"{path}: [latin_hypercube]"
        if not isinstance(lhs, dict):
            raise SweepError(f"{where}: give size, seed and ranges")
        _check_keys(lhs, ("size", "seed", "ranges"), where)
        for key in ("size", "seed", "ranges"):
            if key not in lhs:
                raise SweepError(f"{where}: '{key}' is missing")
        lhs_size = _integer(lhs["size"], f"{where}: size", 1, 1_000_000)
        lhs_seed = _integer(lhs["seed"], f"{where}: seed", 0, 2**63 - 1)
        if not isinstance(lhs["ranges"], dict) or not lhs["ranges"]:
            raise SweepError(f"{where}: ranges must give [low, high] for at least one parameter")
        _check_keys(lhs["ranges"], REAL_PARAMETERS, f"{where}.ranges")
        for name, bounds in lhs["ranges"].items():
            if not isinstance(bounds, list) or len(bounds) != 2:
                raise SweepError(f"{where}: ranges.{name} must be [low, high]")
            low, high = (_real(b, f"{where}: ranges.{name}") for b in bounds)
            if not low < high:
                raise SweepError(f"{where}: ranges.{name}: low must be below high")
            lhs_ranges.append((name, low, high))

    if sets is not None and (grid or lhs_ranges):
        raise SweepError(f"{path}: a table of parameter sets ({sets.source}) takes the place of [vary] and "
                         "[latin_hypercube]; give the sets in one way")
    seen = {}
    for name in itertools.chain(fixed_values, (n for n, _ in grid), (n for n, _, _ in lhs_ranges),
                                sets.columns if sets is not None else ()):
        if name in seen:
            raise SweepError(f"{path}: parameter {name} is given more than once")
        seen[name] = True
    missing = [n for n in REAL_PARAMETERS if n not in seen]
    if missing:
        raise SweepError(f"{path}: no value for {', '.join(missing)} "
                         "(give each parameter in [fixed], [vary] or [latin_hypercube])")

    if sets is not None:
        return _members_of_sets(path, sweep, fixed_values, sets)
    count = len(sweep.sites) * lhs_size
    for _name, (size, _values) in grid:
        count *= size
    if count > MEMBER_LIMIT:
        raise SweepError(f"{path}: the sweep has {count} members; at most {MEMBER_LIMIT} are run "
                         "(split it into several sweeps)")
    grid = [(name, values()) for name, (_size, values) in grid]

    samples = latin_hypercube(lhs_ranges, lhs_size, lhs_seed) if lhs_ranges else [()]
    combos = []
    for point in itertools.product(*(values for _, values in grid)):
        for sample in samples:
            params = dict(fixed_values)
            params.update(zip((n for n, _ in grid), point))
            params.update(zip((n for n, _, _ in lhs_ranges), sample))
            combos.append(params)
    _refuse_sets_the_models_cannot_take(combos, path)
    named = {}
    for site in sweep.sites:
        check_path_text(site.fname + "_o.csv", f"{path}: results file name of site '{site.name}'")
        for params in combos:
            member = Member(member_name(site.name, params), site, params, sweep)
            if member.id in named:
                raise SweepError(f"{path}: members {named[member.id]} and {member.id} of site "
                                 f"'{site.name}' would have the same parameters")
            named[member.id] = member.id
            sweep.members.append(member)
    return sweep


def _refuse_sets_the_models_cannot_take(combos, path):
    """SweepError for the first parameter set that breaks the parameters' rule (kelvara.parameters:
    INALG_S and CAPALG_S more than 0), naming the parameter, the set's number and its values."""
    from .. import parameters
    for number, params in enumerate(combos, 1):
        for name in REAL_PARAMETERS:
            problem = parameters.value_problem(name.upper(), params[name])
            if problem:
                values = ", ".join(f"{n} = {params[n]!r}" for n in REAL_PARAMETERS)
                raise SweepError(f"{path}: parameter set {number} ({values}): {problem}; "
                                 f"the models give NaN for it")


def _members_of_sets(path, sweep, fixed_values, sets):
    """The members of a table of sets: a row of no site for every site, a row of a site for it."""
    names = {site.name: site for site in sweep.sites}
    count = sum(len(sweep.sites) if site is None else 1 for site in sets.sites)
    if count > MEMBER_LIMIT:
        raise SweepError(f"{path}: the sweep has {count} members; at most {MEMBER_LIMIT} are run "
                         "(split it into several sweeps)")
    for site in sweep.sites:
        check_path_text(site.fname + "_o.csv", f"{path}: results file name of site '{site.name}'")
    for row, (values, site_name, label) in enumerate(zip(sets.rows, sets.sites, sets.labels)):
        if site_name is not None and site_name not in names:
            raise SweepError(f"{label}: column site: no site {site_name!r} in {path} "
                             f"({', '.join(names)})")
        params = dict(fixed_values, **values)
        for site in sweep.sites if site_name is None else [names[site_name]]:
            sweep.members.append(Member(member_name(site.name, params, row), site, params, sweep))
    return sweep


def member_name(site_name, params, row=None):
    """A member's name: its site and a short digest of its parameter values, so that
    the same site and values always give the same name wherever they stand in the lists
    (and, for a table of sets, where two rows may hold the same values, its row)."""
    text = "\n".join([site_name] + [f"{n}={real_text(params[n])}" for n in REAL_PARAMETERS]
                      + [f"{n}={params[n]}" for n in FIXED_INTEGERS if n in params]
                      + ([] if row is None else [f"row={row}"]))
    return f"{site_name}-{hashlib.sha256(text.encode('utf-8')).hexdigest()[:MEMBER_DIGEST]}"


