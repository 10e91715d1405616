"""A NetCDF file held open for the conversion of every cell of its grid.

The reader of kelvara-forcing reads one point at a time; for a grid it is handed this object in
place of the file: it answers as a netCDF4 Dataset does (variables, dimensions, attributes), but a
variable's values are read from the file once, masked and scaled by the library as a read of one
point is, and each point is then a slice of them. Values are therefore the same, element by
element, as the library's own read of that point. A variable may be held for a window of one
dimension only (a band of rows of the grid): only the points inside it are then read, so that the
memory held is the window's."""

import numpy as np


class HeldVariable:
    """A variable of a HeldDataset: attributes from the file, values read once."""

    def __init__(self, var):
        self._var = var
        self._values = None
        self._window = None  # (axis, start, stop) of the values held
        self._by_cell_key = None

    def hold(self, dim, start, stop):
        """Hold only indices start ... stop - 1 of dimension `dim` from now on (what was held goes)."""
        self._window = (list(self._var.dimensions).index(dim), start, stop)
        self._values = None
        self._by_cell_key = None

    def __getattr__(self, name):
        return getattr(self._var, name)

    def set_auto_maskandscale(self, on):
        """Values are always masked and scaled, as the reader asks."""

    def whole(self):
        """Every value of the variable, masked and scaled (read on first use)."""
        if self._values is None:
            self._var.set_auto_maskandscale(True)
            if self._window is None:
                self._values = np.ma.asarray(self._var[:])
            else:
                axis, start, stop = self._window
                key = tuple(slice(start, stop) if a == axis else slice(None) for a in range(self._var.ndim))
                self._values = np.ma.asarray(self._var[key])
        return self._values

    def __getitem__(self, key):
        if self._window is not None:
            axis, start, stop = self._window
            if not isinstance(key, tuple) or not isinstance(key[axis], (int, np.integer)) or \
                    not start <= key[axis] < stop:
                raise IndexError(f"{self._var.name}: only indices {start} to {stop - 1} of its dimension "
                                 f"{self._var.dimensions[axis]} are held")
            key = key[:axis] + (key[axis] - start,) + key[axis + 1:]
        return self.whole()[key]

    def by_cell(self, dims):
        """(values as records x cells, the flat index of the first cell held): the dimensions put
        in the order `dims` (time first), the two spatial ones made one, flat in C order (made
        once). A window may lie on the first spatial dimension only."""
        key = tuple(dims)
        if self._by_cell_key != key:
            order = [list(self._var.dimensions).index(d) for d in dims]
            data = np.ma.transpose(self.whole(), order)
            self._by_cell = np.ma.asarray(data).reshape(data.shape[0], -1)
            self._by_cell_key = key
            self._first = 0
            if self._window is not None:
                if self._var.dimensions[self._window[0]] != dims[1]:
                    raise ValueError("a window lies on the first spatial dimension")
                self._first = self._window[1] * data.shape[2]
        return self._by_cell, self._first

    @property
    def shape(self):
        return self._var.shape


class HeldDataset:
    """The Dataset `ds` with its variables held (see the module); closing it is its owner's."""

    def __init__(self, ds):
        self._ds = ds
        self.variables = {name: HeldVariable(v) for name, v in ds.variables.items()}

    def __getattr__(self, name):
        return getattr(self._ds, name)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return False
