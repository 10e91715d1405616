"""kelvara-plot on a maps file of kelvara-grid: one panel per model of one metric, on longitude and
latitude (or the grid's x and y), in a perceptually uniform colour map with a colour bar in the
metric's units, the outline of the cells with values drawn over every panel, panel letters, dates
on the colour bar of a time metric; vector PDF with embedded TrueType (Type 42) fonts."""

import os

import numpy as np

from ..forcing import netcdf

MODELS = ("mal", "XM", "XMD", "XMDF")


class MapsRefused(Exception):
    status = 2


def is_maps_file(path):
    """Whether `path` is a NetCDF file (a maps file of kelvara-grid is one)."""
    if not os.path.isfile(path):
        return False
    with open(path, "rb") as f:
        head = f.read(8)
    return head.startswith(b"CDF") or head.startswith(b"\x89HDF")


def _axes_of(nc, var):
    """(x values, y values, x label, y label) of the map's two dimensions, 2-D arrays."""
    dims = var.dimensions[-2:]
    lat = lon = None
    for name in (getattr(var, "coordinates", "") or "").split():
        v = nc.variables.get(name)
        if v is None:
            continue
        std = getattr(v, "standard_name", "")
        if std == "latitude":
            lat = v[:]
        elif std == "longitude":
            lon = v[:]
    if lat is None:
        ys, xs = (nc.variables[d][:] if d in nc.variables else np.arange(len(nc.dimensions[d])) for d in dims)
        y_std = getattr(nc.variables.get(dims[0]), "standard_name", "")
        if y_std == "latitude":
            lon2, lat2 = np.meshgrid(xs, ys)
            lon2 = np.where(lon2 > 180.0, lon2 - 360.0, lon2)
            return lon2, lat2, "longitude (degrees east)", "latitude (degrees north)"
        x2, y2 = np.meshgrid(xs, ys)
        unit = getattr(nc.variables.get(dims[1]), "units", "")
        return x2, y2, f"{dims[1]} ({unit})" if unit else dims[1], f"{dims[0]} ({unit})" if unit else dims[0]
    lon = np.where(lon > 180.0, lon - 360.0, lon)
    return lon, lat, "longitude (degrees east)", "latitude (degrees north)"


def draw_maps(path, metric, season, args):
    """The figure of `metric` of every model from the maps file `path`."""
    lib = netcdf._library()
    import matplotlib

    matplotlib.use("Agg")
    matplotlib.rcParams["pdf.fonttype"] = 42
    matplotlib.rcParams["ps.fonttype"] = 42
    import matplotlib.pyplot as plt

    try:
        nc = lib.Dataset(path, "r")
    except OSError as err:
        raise MapsRefused(f"{path}: not a NetCDF file ({err})") from None
    with nc:
        names = [f"{metric}_{m}" for m in MODELS]
        missing = [n for n in names if n not in nc.variables]
        if missing:
            metrics = sorted({n.rsplit("_", 1)[0] for n in nc.variables if n.rsplit("_", 1)[-1] in MODELS})
            raise MapsRefused(f"{path}: no maps of {metric} (the file has {', '.join(metrics) or 'none'})")
        first = nc.variables[names[0]]
        x, y, xlabel, ylabel = _axes_of(nc, first)
        seasonal = "season" in first.dimensions
        if seasonal and not 0 <= season < len(nc.dimensions["season"]):
            last = len(nc.dimensions["season"]) - 1
            raise MapsRefused(f"{path}: --season {season}: the file has seasons 0 to {last}")
        fields = [np.ma.masked_invalid(np.ma.filled(nc.variables[n][season] if seasonal else nc.variables[n][:],
                                                    np.nan).astype(float)) for n in names]
        units = getattr(first, "units", "")
        is_time = " since " in units
        status = nc.variables["cell_status"][:] if "cell_status" in nc.variables else None
        finite = [f.compressed() for f in fields if f.count()]
        low = min(float(v.min()) for v in finite) if finite else 0.0
        high = max(float(v.max()) for v in finite) if finite else 1.0
        fig, axes = plt.subplots(2, 2, figsize=(args.width, args.height), constrained_layout=True,
                                 sharex=True, sharey=True)
        mesh = None
        for k, (ax, field, model) in enumerate(zip(axes.flat, fields, MODELS)):
            mesh = ax.pcolormesh(x, y, field, cmap="viridis", vmin=low, vmax=high if high > low else low + 1,
                                 shading="nearest")
            if status is not None:
                ax.contour(x, y, (np.asarray(status) == 0).astype(float), levels=[0.5], colors="0.15",
                           linewidths=0.8)
            ax.set_title(f"({chr(ord('a') + k)}) {model}", loc="left")
            if k >= 2:
                ax.set_xlabel(xlabel)
            if k % 2 == 0:
                ax.set_ylabel(ylabel)
        bar = fig.colorbar(mesh, ax=axes, shrink=0.85)
        if is_time:
            origin = np.datetime64(units.split(" since ")[1].strip().replace(" ", "T"), "m")
            ticks = np.linspace(low, high, 5) if high > low else np.array([low])
            bar.set_ticks(ticks)
            bar.set_ticklabels([str(origin + np.timedelta64(int(round(t)), "m")).replace("T", " ")
                                for t in ticks])
            bar.set_label(f"{metric.replace('_', ' ')} (UTC)")
        else:
            bar.set_label(f"{metric.replace('_', ' ')} ({units})")
        title = args.title or f"{metric} of {os.path.basename(path)}" + (f", season {season}" if seasonal else "")
        fig.suptitle(title)
    return fig
