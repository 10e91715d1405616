"""Synthetic observations: kelvara run with known parameters, sampled with multiplicative noise."""

import csv
import os
import shutil
import subprocess
import sys
import tempfile

import numpy as np

SRC = os.environ.get("KELVARA_SOURCE_DIR", os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
sys.path.insert(0, os.path.join(SRC, "tests", "scripts"))
import case_files  # noqa: E402

CELL_FIELD = {"mal": 3, "XM": 6, "XMD": 9, "XMDF": 12}


def run_truth(kelvara, forcing, params, dtype=60, cal_step=3600):
    """Rows (ymd, time, fields) of a kelvara run on `forcing` with the parameters `params`
    (INALG_S, GRALG_S, CAPALG_S and optionally VOLALG_S, ABSTMP)."""
    with tempfile.TemporaryDirectory() as d:
        shutil.copyfile(forcing, os.path.join(d, "t_i.csv"))
        with open(os.path.join(d, "file_path.nml"), "w") as f:
            f.write("&FPATH FNAME = 't', INFILE = '.', OUTFILE = '.' /\n")
        values = {"VOLALG_S": 1e-6, "ABSTMP": 0.0, **params}
        with open(os.path.join(d, "model_param.nml"), "w") as f:
            f.write(f"&MPARA DELT_T = {cal_step}, DTYPE = {dtype}, CAL_STEP = {cal_step},\n")
            f.write(",\n".join(f" {k} = {float(v)!r}" for k, v in values.items()) + " /\n")
        subprocess.run([kelvara], cwd=d, check=True, stdout=subprocess.DEVNULL)
        with open(os.path.join(d, "t_o.csv")) as f:
            lines = f.read().splitlines()[1:]
    return [line.split(",") for line in lines]


def season(tmp, records, start):
    """The working directory tmp/case of a season of `records` hourly records from the date
    `start` made by make-forcing (seed 5), with N0 1000, r 0.01 and K 1E6; returns it and the path
    of its forcing file."""
    case = case_files.working_directory(os.path.join(tmp, "case"), "", name="s", DELT_T="3600",
                                        GRALG_S="0.01", CAPALG_S="1.0E6")
    forcing = os.path.join(case, "forcing", "s_i.csv")
    subprocess.run([os.path.join(SRC, "tools", "make-forcing"), "--records", str(records),
                    "--start", start, "--seed", "5", "--output", forcing], check=True)
    return case, forcing


def sample(rows, model, stamps, sigma_ln, seed, sites=("",)):
    """Observations at the given (date, time) stamps of `rows`: the model's cells times
    exp(N(0, sigma_ln)), with the random generator seeded by `seed`."""
    rng = np.random.default_rng(seed)
    index = {(r[0], r[1]): r for r in rows}
    out = []
    for k, stamp in enumerate(stamps):
        cells = float(index[stamp][CELL_FIELD[model]])
        out.append((stamp[0], stamp[1], cells * float(np.exp(rng.normal(0.0, sigma_ln))),
                    sites[k % len(sites)]))
    return out


def write(path, samples, factor=None):
    """An observations file; with `factor` a factor column of that value."""
    with open(path, "w", newline="") as f:
        w = csv.writer(f)
        w.writerow(["date", "time", "cells"] + (["factor"] if factor else []) + ["site"])
        for date, time, cells, site in samples:
            w.writerow([date, time, f"{cells:.4g}"] + ([factor] if factor else []) + [site])
