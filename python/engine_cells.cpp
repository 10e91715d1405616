// kelvara._engine, continued: forcing held in memory (many cells sharing
// their time stamps), the one conversion of forcing values, the program's
// reading of number texts, and the bloom metrics.
#include "engine_cells.h"

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "engine/cells.h"
#include "engine/forcing_values.h"
#include "kelvara_growth.h"
#include "output_csv.h"
#include "text/free_read.h"

namespace py = pybind11;

namespace {

using kelvara::CellForcing;
using kelvara::CellSimulation;
using kelvara::Parameters;

using Reals = py::array_t<double, py::array::c_style | py::array::forcecast>;

std::vector<Parameters> sets_of(const Reals& sets) {
  if (sets.ndim() != 2 || sets.shape(1) != 5) throw py::value_error("parameter sets must be n x 5");
  const std::size_t n = static_cast<std::size_t>(sets.shape(0));
  std::vector<Parameters> list(n);
  const auto view = sets.unchecked<2>();
  for (std::size_t i = 0; i < n; ++i) {
    const auto k = static_cast<py::ssize_t>(i);
    list[i] = Parameters{view(k, 0), view(k, 1), view(k, 2), view(k, 3), view(k, 4)};
  }
  return list;
}

std::span<const double> span_of(const Reals& a) { return {a.data(), static_cast<std::size_t>(a.size())}; }

}  // namespace

void bind_cells(py::module_& m) {
  // forcing_values(values, terms): the numbers the models see for values of
  // one column, row by row of a 2-D array (each row one cell's series, with
  // its own entry of terms) or of a 1-D one.
  m.def(
      "forcing_values",
      [](const Reals& values, const Reals& terms) {
        if (values.ndim() != 1 && values.ndim() != 2) throw py::value_error("values must be 1-D or 2-D");
        const std::size_t rows = values.ndim() == 2 ? static_cast<std::size_t>(values.shape(0)) : 1;
        const std::size_t length =
            static_cast<std::size_t>(values.ndim() == 2 ? values.shape(1) : values.size());
        if (static_cast<std::size_t>(terms.size()) != rows && terms.size() != 1)
          throw py::value_error("terms must be one value or one a row");
        Reals out(values.request().shape);
        const double* in = values.data();
        const double* t = terms.data();
        const bool one_term = terms.size() == 1;
        double* to = out.mutable_data();
        {
          py::gil_scoped_release released;
          for (std::size_t r = 0; r < rows; ++r) {
            kelvara::forcing_values({in + r * length, length}, t[one_term ? 0 : r],
                                    {to + r * length, length});
          }
        }
        return out;
      },
      py::arg("values"), py::arg("terms"));

  m.def("forcing_decimals",
        [](double terms, const Reals& values) { return kelvara::forcing_decimals(terms, span_of(values)); });

  // float32_decimals(values): each 32-bit real as the 64-bit real of its
  // shortest decimal (the fewest digits that read back as that 32-bit real,
  // the nearest such when several are as short), the decimal its producer
  // most likely wrote; NaN and the infinities as themselves.
  m.def(
      "float32_decimals",
      [](py::array_t<float, py::array::c_style | py::array::forcecast> values) {
        py::array_t<double> out(values.request().shape);
        const float* in = values.data();
        double* to = out.mutable_data();
        const auto count = static_cast<std::size_t>(values.size());
        {
          py::gil_scoped_release released;
          char text[64];
          for (std::size_t i = 0; i < count; ++i) {
            if (!std::isfinite(in[i])) {
              to[i] = static_cast<double>(in[i]);
              continue;
            }
            const auto written =
                std::to_chars(text, text + sizeof text, in[i], std::chars_format::scientific);
            double value = 0.0;
            std::from_chars(text, written.ptr, value);
            to[i] = value;
          }
        }
        return out;
      },
      py::arg("values"));

  // read_numbers(texts): the 64-bit reals that a run reads from these
  // forcing-file fields (each converted as a run converts values 3 to 6 of
  // a record); NaN with the status for a text it would end the run on.
  m.def(
      "read_numbers",
      [](const std::vector<std::string>& texts) {
        py::array_t<double> out(static_cast<py::ssize_t>(texts.size()));
        double* to = out.mutable_data();
        for (std::size_t i = 0; i < texts.size(); ++i) {
          double value = std::numeric_limits<double>::quiet_NaN();
          // The 30 characters of the field the run keeps.
          const std::string field = texts[i].substr(0, 30);
          if (text::free_read_real_status(field, value) != text::status_ok)
            value = std::numeric_limits<double>::quiet_NaN();
          to[i] = value;
        }
        return out;
      },
      py::arg("texts"));

  std::vector<std::string> metric_names;
  for (const auto name : kelvara::metric_names) metric_names.emplace_back(name);
  m.attr("METRICS") = metric_names;
  std::vector<std::string> model_names;
  for (const auto name : kelvara_growth::Models::names) model_names.emplace_back(name);
  m.attr("MODELS") = model_names;

  py::class_<CellSimulation, std::shared_ptr<CellSimulation>>(m, "_Cells")
      // _Cells(seconds, swe, sst, swdown, snfall, dtype, cal_step): each
      // quantity a cells x records array of the values the models see.
      .def(py::init([](std::vector<std::int64_t> seconds, const Reals& swe, const Reals& sst,
                       const Reals& swdown, const Reals& snfall, std::int32_t dtype, std::int32_t cal_step) {
             const std::size_t cells = swe.ndim() == 2 ? static_cast<std::size_t>(swe.shape(0)) : 1;
             try {
               auto forcing = std::make_shared<const CellForcing>(
                   std::move(seconds), cells, span_of(swe), span_of(sst), span_of(swdown), span_of(snfall));
               return std::make_shared<CellSimulation>(std::move(forcing), dtype, cal_step);
             } catch (const std::invalid_argument& e) {
               throw py::value_error(e.what());
             }
           }),
           py::arg("seconds"), py::arg("swe"), py::arg("sst"), py::arg("swdown"), py::arg("snfall"),
           py::arg("dtype"), py::arg("cal_step"))
      .def_property_readonly("steps", &CellSimulation::steps)
      .def_property_readonly("cells", &CellSimulation::cells)
      .def("seconds",
           [](const CellSimulation& s) {
             std::vector<std::int64_t> out;
             for (std::int32_t i = 1; i <= s.steps(); ++i) out.push_back(s.seconds(i));
             return out;
           })
      .def("dates",
           [](const CellSimulation& s) {
             std::vector<std::string> out;
             for (std::int32_t i = 1; i <= s.steps(); ++i) out.push_back(kelvara::date_text(s.seconds(i)));
             return out;
           })
      .def("times",
           [](const CellSimulation& s) {
             std::vector<std::string> out;
             for (std::int32_t i = 1; i <= s.steps(); ++i) out.push_back(kelvara::time_text(s.seconds(i)));
             return out;
           })
      .def("settings",
           [](const CellSimulation& s) {
             py::dict d;
             d["DTYPE"] = s.dtype();
             d["CAL_STEP"] = s.cal_step();
             return d;
           })
      // run_many(cells, sets, columns, threads): one cells x sets x steps
      // float32 array per column.
      .def(
          "run_many",
          [](const CellSimulation& s, const std::vector<std::size_t>& cells, const Reals& sets,
             const std::vector<std::size_t>& columns, unsigned threads) {
            const std::vector<Parameters> list = sets_of(sets);
            for (const std::size_t c : columns) {
              if (c >= output_csv::columns) throw py::index_error("no results column " + std::to_string(c));
            }
            for (const std::size_t c : cells) {
              if (c >= s.cells()) throw py::index_error("no cell " + std::to_string(c));
            }
            const std::size_t steps = static_cast<std::size_t>(s.steps());
            py::array_t<float> all({columns.size(), cells.size(), list.size(), steps});
            float* const out = all.mutable_data();
            {
              py::gil_scoped_release released;
              s.run_many(cells, list, columns, out, threads);
            }
            py::list arrays;
            for (std::size_t k = 0; k < columns.size(); ++k) arrays.append(all[py::int_(k)]);
            return arrays;
          },
          py::arg("cells"), py::arg("sets"), py::arg("columns"), py::arg("threads"))
      // metrics(cells, sets, wanted, onset_factor, threads, paired): wanted is
      // a list of (metric index, model index); one cells x sets array each
      // (with paired, cells[i] runs with sets[i] only: one row of sets),
      // int32 for the integer metrics and float32 for the others.
      .def(
          "metrics",
          [](const CellSimulation& s, const std::vector<std::size_t>& cells, const Reals& sets,
             const std::vector<std::pair<std::size_t, std::size_t>>& wanted, double onset_factor,
             unsigned threads, bool paired) {
            const std::vector<Parameters> list = sets_of(sets);
            for (const std::size_t c : cells) {
              if (c >= s.cells()) throw py::index_error("no cell " + std::to_string(c));
            }
            if (paired && cells.size() != list.size())
              throw py::value_error("paired cells and sets differ in number");
            std::vector<kelvara::MetricWanted> metrics;
            std::vector<py::array> arrays;
            std::vector<void*> outs;
            for (const auto& [metric, model] : wanted) {
              if (metric >= kelvara::metric_count)
                throw py::index_error("no metric " + std::to_string(metric));
              if (model >= kelvara_growth::Models::count)
                throw py::index_error("no model " + std::to_string(model));
              const auto which = static_cast<kelvara::Metric>(metric);
              metrics.push_back({which, model});
              const std::vector<py::ssize_t> shape{paired ? 1 : static_cast<py::ssize_t>(cells.size()),
                                                   static_cast<py::ssize_t>(list.size())};
              py::array a = kelvara::metric_is_integer(which) ? py::array(py::array_t<std::int32_t>(shape))
                                                              : py::array(py::array_t<float>(shape));
              outs.push_back(a.mutable_data());
              arrays.push_back(std::move(a));
            }
            {
              py::gil_scoped_release released;
              s.metrics(cells, list, metrics, onset_factor, outs, threads, paired);
            }
            py::list result;
            for (auto& a : arrays) result.append(a);
            return result;
          },
          py::arg("cells"), py::arg("sets"), py::arg("wanted"), py::arg("onset_factor"), py::arg("threads"),
          py::arg("paired") = false);

  // The forcing of a loaded working directory as one cell, for its metrics.
  m.def("_cells_of", [](const kelvara::Simulation& s) { return std::make_shared<CellSimulation>(s); });
}
