"""The working directories and the sweep files of the tests: a base of each, and each test's
overrides of it.

A working directory: file_path.nml naming forcing/NAME_i.csv and output/, model_param.nml with
hourly records and steps and the five parameters (PARAMETERS, each one overridable, as are DTYPE
and CAL_STEP), and the forcing file given, in forcing/.

The base sweep file: the results in out/, the kelvara under test, site A (siteA_i.csv, hourly records and
hourly steps), the initial cells, the cell volume and the threshold fixed, three growth rates and
three capacities varied. An override is PATH=VALUE with VALUE a TOML text: PATH a key at the top
("output"), or a table's key ("sites.B.forcing", "vary.abstmp"); an empty VALUE removes the key,
or the whole table where PATH names one ("vary="). A new site's table comes after the other
sites, [defaults] before them, any other new table at the end.

As a command (for the shell tests): "case_files.py sweep FILE KELVARA [OVERRIDE...]" writes the sweep
file FILE, "case_files.py workdir DIR FORCING [NAME=VALUE...]" makes the working directory DIR with
the text of the file FORCING as its forcing file and the parameters NAME=VALUE.
"""
import os
import sys

#: The parameters of a working directory by default, as model_param.nml writes them.
PARAMETERS = {"INALG_S": "1000.0", "GRALG_S": "0.5", "CAPALG_S": "1.0E4", "VOLALG_S": "1.0E-6", "ABSTMP": "0.0"}


# The variables of the first line of model_param.nml, in order: the step and the record (each
# overridable like the parameters) and DELT_T, written only where given.
FIRST_LINE = ("DELT_T", "DTYPE", "CAL_STEP")


def fpath_text(name="site"):
    """file_path.nml of a working directory: forcing/NAME_i.csv, the results in output/."""
    return f"&FPATH FNAME = '{name}', INFILE = './forcing', OUTFILE = './output' /\n"


def mpara_text(**parameters):
    """model_param.nml of a working directory: hourly records and steps and the base parameters,
    those named in `parameters` (GRALG_S="0.01", CAL_STEP="30") overridden."""
    values = {"DTYPE": "60", "CAL_STEP": "3600", **PARAMETERS, **parameters}
    first = ", ".join(f"{k} = {values.pop(k)}" for k in FIRST_LINE if k in values)
    return f"&MPARA {first},\n" + ",\n".join(f" {k} = {v}" for k, v in values.items()) + " /\n"


def working_directory(root, forcing, name="site", fpath=None, mpara=None, **parameters):
    """Makes the working directory `root` with `forcing` (a text) as its forcing file and the base
    parameters, those named in `parameters` (INALG_S="0") overridden; `fpath` and `mpara`, where
    given, are the whole texts of the two group files instead. Returns `root`."""
    os.makedirs(os.path.join(root, "forcing"))
    os.makedirs(os.path.join(root, "output"))
    texts = {"file_path.nml": fpath_text(name) if fpath is None else fpath,
             "model_param.nml": mpara_text(**parameters) if mpara is None else mpara,
             os.path.join("forcing", f"{name}_i.csv"): forcing}
    for path, text in texts.items():
        with open(os.path.join(root, path), "w", encoding="utf-8") as out:
            out.write(text)
    return root


# The base sweep file, table by table ("" the top), each key with its value as TOML text.
BASE = (
    ("", (("output", '"out"'), ("kelvara", None))),
    ("sites.A", (("forcing", '"siteA_i.csv"'), ("dtype", "60"), ("cal_step", "3600"))),
    ("fixed", (("inalg_s", "1000.0"), ("volalg_s", "1e-06"), ("abstmp", "0.0"))),
    ("vary", (("gralg_s", "[0.0005, 0.001, 0.002]"), ("capalg_s", "{ start = 1e6, stop = 3e6, step = 1e6 }"))),
)


def _place(tables, name):
    """Where a new table `name` goes among the names `tables`."""
    sites = [i for i, t in enumerate(tables) if t.startswith("sites.")]
    if name.startswith("sites.") and sites:
        return sites[-1] + 1
    if name == "defaults" and sites:
        return sites[0]
    return len(tables)


def sweep_text(kelvara, *overrides):
    """The base sweep file naming the program `kelvara`, with the overrides applied, as text."""
    tables = {name: dict(keys) for name, keys in BASE}
    tables[""]["kelvara"] = f'"{kelvara}"'
    order = [name for name, _ in BASE]
    for override in overrides:
        path, value = override.split("=", 1)
        if "." not in path and path in tables:
            table, key = path, None
        else:
            table, key = path.rsplit(".", 1) if "." in path else ("", path)
        if key is None:
            if value:
                raise ValueError(f"{override}: a table takes no value")
            order.remove(table)
            del tables[table]
            continue
        if table not in tables:
            order.insert(_place(order, table), table)
            tables[table] = {}
        if value:
            tables[table][key] = value
        else:
            tables[table].pop(key, None)
    lines = []
    for name in order:
        if name:
            lines.append(f"[{name}]")
        lines += [f"{key} = {value}" for key, value in tables[name].items()]
    return "\n".join(lines) + "\n"


if __name__ == "__main__":
    if sys.argv[1] == "sweep":
        with open(sys.argv[2], "w", encoding="utf-8") as out:
            out.write(sweep_text(sys.argv[3], *sys.argv[4:]))
    elif sys.argv[1] == "workdir":
        with open(sys.argv[3], encoding="utf-8") as source:
            working_directory(sys.argv[2], source.read(), **dict(a.split("=", 1) for a in sys.argv[4:]))
    else:
        sys.exit(f"case_files.py: no command {sys.argv[1]!r} (sweep or workdir)")
