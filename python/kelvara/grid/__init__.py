"""kelvara-grid: a forcing grid (NetCDF-CF) to CF maps of bloom metrics."""
