"""make-forcing: write a synthetic hourly forcing file for kelvara.

The file has the two header records and one record per hour:
date (YYYY-MM-DD), time (HH:MM), snow water equivalent (mm w.e.), snow
surface temperature (degC), downward short-wave radiation (W m-2) and
snowfall (m w.e. per hour).  The same seed always gives the same file.

The series is made from a small set of processes:

* air temperature: a seasonal cosine, a day-to-day weather anomaly (an
  autoregressive series of daily values, interpolated hourly) and a diurnal
  cycle whose amplitude grows on clear days;
* cloudiness: a slowly varying random cover, overcast while it snows;
* short-wave radiation: the sun's position at the site (latitude 45 N, local
  solar time), an atmospheric transmissivity and a cloud factor; exactly 0
  while the sun is below the horizon;
* snowfall: a few storms a month in the cold season (random start, length
  and intensity), falling as snow only while the air is at or below 1 degC;
* snow water equivalent: an initial snowpack plus snowfall minus melt from
  an enhanced temperature-index model, never below 0 (bare ground);
* snow surface temperature: the air temperature less radiative cooling,
  capped at 0 degC while snow lies (a melting surface is at 0 degC); over
  bare ground the surface warms above freezing.
"""

import argparse
import datetime as dt
import os
import sys

import numpy as np

import kelvara
from .. import errors, options, whole_file
from . import columns

VERSION = kelvara.__version__  # the project's version, stated once
LATITUDE = 45.0            # degrees north
SOLAR_CONSTANT = 1361.0    # W m-2
TRANSMISSIVITY = 0.75      # clear-sky, per unit air mass
T_MEAN = -1.5              # annual mean air temperature, degC
T_SEASONAL = 9.0           # amplitude of the seasonal cycle, degC
T_COLDEST_DOY = 20.0       # day of year of the coldest air
INITIAL_SWE = 900.0        # snowpack at the start, mm w.e.
SNOW_THRESHOLD = 1.0       # air temperature at or below which precipitation is snow, degC
MELT_FACTOR = 0.08         # mm w.e. h-1 degC-1
RADIATION_FACTOR = 0.0003  # mm w.e. h-1 degC-1 per W m-2
STORMS_PER_DAY = 0.13      # chance that a storm starts on a given day


def parse_start(text):
    """Return the first record's time from YYYY-MM-DD or YYYY-MM-DD[ T]HH:MM."""
    for form in ("%Y-%m-%d", "%Y-%m-%d %H:%M", "%Y-%m-%dT%H:%M"):
        try:
            return dt.datetime.strptime(text, form)
        except ValueError:
            pass
    raise argparse.ArgumentTypeError(f"not a date (YYYY-MM-DD[ HH:MM]): {text!r}")


def positive_int(text):
    value = int(text)
    if value < 0:
        raise argparse.ArgumentTypeError("must be 0 or more")
    return value


def smooth_series(rng, n_hours, spacing, phi, sigma):
    """An autoregressive series with one value every `spacing` hours, linearly interpolated."""
    n_knots = n_hours // spacing + 2
    shocks = rng.normal(0.0, sigma * np.sqrt(1.0 - phi * phi), n_knots)
    knots = np.empty(n_knots)
    knots[0] = rng.normal(0.0, sigma)
    for i in range(1, n_knots):
        knots[i] = phi * knots[i - 1] + shocks[i]
    hours = np.arange(n_hours, dtype=float)
    return np.interp(hours, np.arange(n_knots) * spacing, knots)


def storms(rng, n_hours, start_hour):
    """Hourly snowfall intensity (m w.e. h-1) of the storms, before the temperature test."""
    intensity = np.zeros(n_hours)
    n_days = (start_hour + n_hours) // 24 + 1
    starts = np.nonzero(rng.random(n_days) < STORMS_PER_DAY)[0] * 24 - start_hour
    starts = starts + rng.integers(0, 24, starts.size)
    lengths = rng.integers(3, 19, starts.size)
    peaks = np.clip(rng.lognormal(np.log(0.0006), 0.7, starts.size), 0.0002, 0.004)
    for first, length, peak in zip(starts, lengths, peaks):
        shape = np.sin(np.pi * (np.arange(length) + 0.5) / length)
        rate = np.maximum(peak * shape * rng.uniform(0.6, 1.4, length), 0.0001)
        lo, hi = max(first, 0), min(first + length, n_hours)
        if lo < hi:
            intensity[lo:hi] = np.maximum(intensity[lo:hi], rate[lo - first:hi - first])
    return intensity


def make_series(n_hours, start, seed):
    """Return (day index, hour of day, swe, sst, swdown, snfall) arrays of n_hours records."""
    rng = np.random.default_rng(seed)
    start_hour = start.hour
    first_day = dt.date(start.year, start.month, start.day)
    hours_since = start_hour + np.arange(n_hours)
    day_index = hours_since // 24
    hour = (hours_since % 24).astype(float) + start.minute / 60.0
    doy0 = first_day.timetuple().tm_yday
    # Fractional day of the year; 365.25 days a year is close enough for a climate.
    doy = (doy0 - 1 + hours_since / 24.0) % 365.25 + 1.0

    # Cloud cover in 0..1: a slowly varying latent series squashed by a logistic curve.
    snow_rate = storms(rng, n_hours, start_hour)
    in_storm = snow_rate > 0.0
    cloud = 1.0 / (1.0 + np.exp(-(smooth_series(rng, n_hours, 12, 0.8, 1.6) + 0.1)))
    cloud[in_storm] = 1.0

    # Sun and short-wave radiation.
    decl = np.radians(23.44) * np.sin(2.0 * np.pi * (284.0 + doy) / 365.0)
    lat = np.radians(LATITUDE)
    omega = np.radians(15.0 * (hour - 12.0))
    cos_z = np.sin(lat) * np.sin(decl) + np.cos(lat) * np.cos(decl) * np.cos(omega)
    sun_up = cos_z > 0.01
    safe_cos = np.where(sun_up, cos_z, 1.0)
    top = SOLAR_CONSTANT * (1.0 + 0.033 * np.cos(2.0 * np.pi * doy / 365.0)) * safe_cos
    clear = top * TRANSMISSIVITY ** (1.0 / safe_cos)
    swdown = np.where(sun_up, clear * (1.0 - 0.75 * cloud ** 3.4), 0.0)

    # Air temperature: season, weather, diurnal cycle (larger under clear skies).
    season = T_MEAN - T_SEASONAL * np.cos(2.0 * np.pi * (doy - T_COLDEST_DOY) / 365.25)
    weather = smooth_series(rng, n_hours, 24, 0.75, 2.5) + smooth_series(rng, n_hours, 3, 0.5, 0.4)
    amplitude = 1.5 + 3.5 * (1.0 - cloud)
    tair = season + weather + amplitude * np.cos(2.0 * np.pi * (hour - 15.0) / 24.0)
    tair[in_storm] -= 1.0

    # Snowfall only while cold enough; rain is not part of the forcing.
    snfall = np.where(tair <= SNOW_THRESHOLD, snow_rate, 0.0)
    snfall = np.round(snfall, 6)

    # Snowpack: W(t) = max(0, W(t-1) + snowfall - melt), solved in closed form:
    # with S the running sum from the initial pack, W = S - min(0, running min of S).
    melt = (MELT_FACTOR + RADIATION_FACTOR * swdown) * np.maximum(tair, 0.0)
    change = snfall * 1000.0 - melt
    running = INITIAL_SWE + np.cumsum(change)
    swe = running - np.minimum(np.minimum.accumulate(running), 0.0)
    swe = np.round(np.maximum(swe, 0.0), 3) + 0.0
    snow = swe > 0.0

    # Surface temperature: radiative cooling below the air temperature, strongest
    # on clear nights; a snow surface cannot be warmer than 0 degC.  Bare ground
    # warms in the sun.
    cooling = np.where(sun_up, 0.5, 1.0 + 3.0 * (1.0 - cloud))
    sst = np.where(snow, np.minimum(tair - cooling, 0.0), tair + 0.006 * swdown)
    sst = np.round(sst, 2) + 0.0
    swdown = np.round(swdown, 2) + 0.0
    return day_index, hour, swe, sst, swdown, snfall


def write_forcing(out, n_hours, start, seed):
    day_index, hour, swe, sst, swdown, snfall = make_series(n_hours, start, seed)
    first_day = dt.date(start.year, start.month, start.day)
    n_days = int(day_index[-1]) + 1 if n_hours else 0
    day_text = [(first_day + dt.timedelta(days=d)).isoformat() for d in range(n_days)]
    minute = f"{start.minute:02d}"
    hour_text = [f"{h:02d}:{minute}" for h in range(24)]
    out.write(columns.header_records())
    chunk = 200000
    for lo in range(0, n_hours, chunk):
        hi = min(lo + chunk, n_hours)
        rows = zip([day_text[d] for d in day_index[lo:hi]],
                   [hour_text[h] for h in hour[lo:hi].astype(int)],
                   swe[lo:hi].tolist(), sst[lo:hi].tolist(),
                   swdown[lo:hi].tolist(), snfall[lo:hi].tolist())
        out.write("".join(["%s,%s,%.3f,%.2f,%.2f,%.6f\n" % row for row in rows]))


def main(argv=None):
    """make-forcing's command line; its exit status."""
    return errors.main("make-forcing", _main, argv)


def _main(argv):
    parser = argparse.ArgumentParser(
        prog="make-forcing",
        description="Write a synthetic hourly forcing file (one site, deterministic for a seed).",
        epilog="Columns: date, time, snow water equivalent (mm w.e.), snow surface "
               "temperature (degC), downward short-wave radiation (W m-2), snowfall "
               "(m w.e. per hour). Exit status: 0 written, 1 the file cannot be written "
               "(nothing is left under its name), 2 bad arguments.")
    parser.add_argument("--records", type=positive_int, default=3672,
                        help="number of hourly records (default 3672: 1 March to 31 July)")
    parser.add_argument("--start", type=parse_start, default=dt.datetime(2019, 3, 1),
                        help="date (and time) of the first record, YYYY-MM-DD[ HH:MM] "
                             "(default 2019-03-01 00:00)")
    parser.add_argument("--seed", type=positive_int, default=1,
                        help="random seed, 0 or more (default 1)")
    parser.add_argument("-o", "--output", default="-",
                        help="file to write (default, or -: standard output)")
    options.add_cores_option(parser)
    options.add_talk_options(
        parser,
        quiet_help="print nothing but errors (the default too)",
        verbose_help="say on standard error what was written, once it is")
    parser.add_argument("--version", action="version", version=f"make-forcing {VERSION}")
    args = parser.parse_args(argv)
    done = (f"make-forcing: {args.records} hourly records from {args.start:%Y-%m-%d %H:%M}, seed {args.seed}, "
            f"written to {'standard output' if args.output == '-' else args.output}")
    if args.output == "-":
        try:
            write_forcing(sys.stdout, args.records, args.start, args.seed)
            sys.stdout.flush()
        except OSError as err:
            print(f"make-forcing: {err}", file=sys.stderr)
            return 1
        if args.verbose:
            print(done, file=sys.stderr)
        return 0
    # Written under a temporary name beside the file and renamed into place: the file appears
    # whole or not at all; never over a FIFO or a device.
    whole_file.refuse_special(args.output)
    partial = os.path.join(os.path.dirname(args.output) or ".",
                           f".{os.path.basename(args.output)}.make-forcing-{os.getpid()}")
    try:
        with open(partial, "w", encoding="ascii", newline="\n") as out:
            write_forcing(out, args.records, args.start, args.seed)
        os.replace(partial, args.output)
    except OSError as err:
        print(f"make-forcing: {err}", file=sys.stderr)
        try:
            os.remove(partial)
        except OSError:
            pass
        return 1
    if args.verbose:
        print(done, file=sys.stderr)
    return 0
