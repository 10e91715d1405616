"""A NetCDF file held open for the conversion of every cell of its grid.

The reader of kelvara-forcing reads one point at a time; for a grid it is handed this object in
place of the file: it answers as a netCDF4 Dataset does (variables, dimensions, attributes), but a
variable's values are read from the file once, whole, masked and scaled by the library as a read
of one point is, and each point is then a slice of them. Values are therefore the same, element
by element, as the library's own read of that point."""

import numpy as np


class HeldVariable:
    """A variable of a HeldDataset: attributes from the file, values read once."""

    def __init__(self, var):
        self._var = var
        self._values = None

    def __getattr__(self, name):
        return getattr(self._var, name)

    def set_auto_maskandscale(self, on):
        """Values are always masked and scaled, as the reader asks."""

    def whole(self):
        """Every value of the variable, masked and scaled (read on first use)."""
        if self._values is None:
            self._var.set_auto_maskandscale(True)
            self._values = np.ma.asarray(self._var[:])
        return self._values

    def __getitem__(self, key):
        return self.whole()[key]

    def by_cell(self, dims):
        """The values as records x cells: the dimensions put in the order `dims` (time first),
        the two spatial ones made one, flat in C order (made once)."""
        key = tuple(dims)
        if getattr(self, "_by_cell_key", None) != key:
            order = [list(self._var.dimensions).index(d) for d in dims]
            data = np.ma.transpose(self.whole(), order)
            self._by_cell = np.ma.asarray(data).reshape(data.shape[0], -1)
            self._by_cell_key = key
        return self._by_cell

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
