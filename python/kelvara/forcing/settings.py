"""The two group files of the working directory: what to set in them and their new texts."""

import os

from .. import workdir
from . import groupfile
from .source import SMALL_LIMIT, Refused, read_text

MODEL_PARAMETERS = ("DELT_T",) + workdir.PARAMETERS
PATH_LIMIT = 100  # characters of the forcing path a run takes (INFILE/FNAME_i.csv)


def plan_files(args, fname, forcing):
    """The files to write, their texts, and the directories to make:
    a dict with forcing, fpath, mpara (paths), fpath_text, mpara_text, dirs,
    and notes for the summary."""
    plan = {"fname": fname, "notes": []}
    _plan_fpath(args.workdir, fname, plan)
    _plan_mpara(args, forcing, plan)
    return plan


def _plan_fpath(workdir, fname, plan):
    """file_path.nml: FNAME always; INFILE and OUTFILE where the file has none."""
    path = os.path.join(workdir, "file_path.nml")
    old = _read_text(path)
    values = _group_values(path, old, "FPATH")
    changes = {"FNAME": groupfile.text_value(fname)}
    infile = groupfile.text_of(values.get("INFILE", "")).strip()
    if not infile:
        infile = "./forcing"
        changes["INFILE"] = groupfile.text_value(infile)
    outfile = groupfile.text_of(values.get("OUTFILE", "")).strip()
    if not outfile:
        outfile = "./output"
        changes["OUTFILE"] = groupfile.text_value(outfile)
    run_path = f"{infile}/{fname}_i.csv"
    if len(run_path) > PATH_LIMIT:
        raise Refused(f"{path}: the forcing path {run_path!r} has {len(run_path)} characters; "
                      f"a run reads at most {PATH_LIMIT}: choose a shorter INFILE or --fname")
    in_dir = _in_workdir(workdir, infile)
    # The results directory is made too when missing, so that the run can write there.
    plan["dirs"] = [in_dir, _in_workdir(workdir, outfile)]
    plan["forcing"] = os.path.join(in_dir, f"{fname}_i.csv")
    plan["fpath"] = path
    plan["fpath_text"] = _updated(path, old, "FPATH", changes)


def _kept_cal_step_hint(path, values, dtype):
    """What to say when the check fails and a CAL_STEP kept from model_param.nml gives no model step
    per record of DTYPE minutes (a step of less than a minute, or longer than a record); else None."""
    try:
        cal_step = int(str(values["CAL_STEP"]).strip())
    except ValueError:
        return None  # not a whole number: the check names it
    if cal_step // 60 == 0 or dtype // (cal_step // 60) == 0 or dtype * 60 // cal_step == 0:
        return (f"{path}: CAL_STEP = {cal_step}, kept from the file, gives no model step in a record of "
                f"DTYPE = {dtype} minutes: give --cal-step {dtype * 60} (one model step per record), or "
                "another that divides it")
    return None


def _plan_mpara(args, forcing, plan):
    """model_param.nml: DTYPE always; CAL_STEP when asked or unset; --param values."""
    path = os.path.join(args.workdir, "model_param.nml")
    old = _read_text(path)
    values = _group_values(path, old, "MPARA")
    changes = {"DTYPE": groupfile.integer_value(forcing.dtype)}
    if args.cal_step is not None:
        changes["CAL_STEP"] = groupfile.integer_value(args.cal_step)
    elif not values.get("CAL_STEP"):
        changes["CAL_STEP"] = groupfile.integer_value(forcing.dtype * 60)
        plan["notes"].append(f"CAL_STEP set to {forcing.dtype * 60} (one model step per record)")
    else:
        plan["cal_step_hint"] = _kept_cal_step_hint(path, values, forcing.dtype)
    for name, value in args.param:
        key = name.upper()
        if key not in MODEL_PARAMETERS:
            raise Refused(f"--param {name}: not a model parameter (one of {', '.join(MODEL_PARAMETERS)})")
        try:
            changes[key] = groupfile.integer_value(value) if key == "DELT_T" else groupfile.real_value(value)
        except ValueError:
            kind = "whole" if key == "DELT_T" else "finite"
            raise Refused(f"--param {name}={value}: not a {kind} number") from None
    unset = [p for p in MODEL_PARAMETERS[1:] if p not in changes and not values.get(p)]
    if unset:
        plan["notes"].append(f"model_param.nml does not set {', '.join(unset)}: set them before the run "
                             "(--param NAME=VALUE, or edit the file)")
    plan["mpara"] = path
    plan["mpara_text"] = _updated(path, old, "MPARA", changes)


def _in_workdir(workdir, name):
    """The directory a run takes `name` for, from the working directory."""
    if name.startswith("~/"):
        name = os.environ.get("HOME", "") + name[1:]
    return os.path.normpath(name if os.path.isabs(name) else os.path.join(workdir, name))


def _updated(path, old, group, changes):
    try:
        return groupfile.update(old or "", group, changes)
    except groupfile.GroupError as err:
        raise Refused(f"{path}: {err}") from None


def _read_text(path):
    """The text of an existing group file (None when there is none): a
    regular file of at most SMALL_LIMIT bytes, never a device or a pipe."""
    if not os.path.lexists(path):
        return None
    if os.path.islink(path):
        from .write import refuse_link
        if os.path.exists(path) and not os.path.isfile(path):
            read_text(path, SMALL_LIMIT, "group file")
        refuse_link(path)
    text = read_text(path, SMALL_LIMIT, "group file")
    return text.replace("\r\n", "\n").replace("\r", "\n")


def _group_values(path, text, group):
    if not text:
        return {}
    try:
        return groupfile.read(text, group) or {}
    except groupfile.GroupError as err:
        raise Refused(f"{path}: {err}") from None
