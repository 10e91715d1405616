// The part of kelvara._engine for forcing held in memory (engine_cells.cpp).
#pragma once

#include <pybind11/pybind11.h>

// Adds forcing_values, read_numbers, METRICS, MODELS, _Cells and _cells_of to `m`.
void bind_cells(pybind11::module_& m);
