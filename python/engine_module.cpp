// The Python extension module kelvara._engine: the engine (engine/engine.h)
// for the package kelvara, with the interpreter's lock released while the
// engine runs.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <fast_float/fast_float.h>

#include "engine/engine.h"
#include "engine_cells.h"
#include "output_csv.h"
#include "text/real_field.h"

namespace py = pybind11;

namespace {

using kelvara::Parameters;
using kelvara::Simulation;

// The model parameters as the order of the names passed to run_many gives
// them: INALG_S, GRALG_S, CAPALG_S, VOLALG_S, ABSTMP.
Parameters parameters_of(const std::vector<double>& v) {
  if (v.size() != 5) {
    throw py::value_error(
        "the model parameters are five numbers (INALG_S, GRALG_S, CAPALG_S, VOLALG_S, ABSTMP), not " +
        std::to_string(v.size()));
  }
  return Parameters{v[0], v[1], v[2], v[3], v[4]};
}

// Hands the vector's memory to NumPy without copying the numbers. The vector moves to the heap,
// and the capsule, as the array's base object, deletes it when the last array that refers to it
// goes. The strides are in bytes: with 8760 steps a row starts every 35040 bytes. The vector must
// hold rows * steps values.
py::array_t<float> column_array(std::vector<float>&& values, std::size_t rows, std::size_t steps) {
  auto* held = new std::vector<float>(std::move(values));
  py::capsule owner(held, [](void* p) { delete static_cast<std::vector<float>*>(p); });
  return py::array_t<float>({rows, steps}, {steps * sizeof(float), sizeof(float)}, held->data(), owner);
}

// How often a long call looks for signals: well within a tenth of a second.
constexpr std::chrono::milliseconds signal_check_interval{20};

// Runs `work`, the interpreter's lock released; `work` hands the engine a
// call for between its sets, which looks for signals (PyErr_CheckSignals
// with the lock held, running the handlers of the signals that came on the
// main thread) when signal_check_interval has passed since it last did, and
// answers false once a handler raised (Ctrl-C's KeyboardInterrupt). That
// exception is raised once `work` has returned.
void run_watching_signals(const std::function<void(const std::function<bool()>& between_sets)>& work) {
  bool signalled = false;
  auto last = std::chrono::steady_clock::now();
  const std::function<bool()> between_sets = [&] {
    if (signalled) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now - last < signal_check_interval) return true;
    last = now;
    const py::gil_scoped_acquire held;
    signalled = PyErr_CheckSignals() != 0;  // the exception stays set on this thread
    return !signalled;
  };
  {
    py::gil_scoped_release released;
    work(between_sets);
  }
  if (signalled) throw py::error_already_set();
}

}  // namespace

PYBIND11_MODULE(_engine, m) {
  m.doc() = "The engine of kelvara, run in the calling process.";

  static py::exception<kelvara::RunError> run_error(m, "_RunError");
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const kelvara::RunError& e) {
      py::object error = py::reinterpret_borrow<py::object>(run_error.ptr())(py::str(e.what()));
      error.attr("status") = e.status();
      error.attr("report") = py::bytes(e.report());
      error.attr("output") = py::bytes(e.output());
      PyErr_SetObject(run_error.ptr(), error.ptr());
    }
  });

  m.def(
      "run_directory",
      [](const std::string& path) {
        kelvara::RunOutcome outcome;
        {
          py::gil_scoped_release released;
          outcome = kelvara::run_directory(path);
        }
        return std::make_tuple(outcome.status, py::bytes(outcome.standard_output),
                               py::bytes(outcome.standard_error));
      },
      py::arg("path"));

  // The numbers that the results file's texts of 32-bit reals denote: each
  // value's field read back as a 64-bit real, as a reader of the file gets.
  m.def(
      "printed",
      [](py::array_t<float, py::array::c_style | py::array::forcecast> values) {
        py::array_t<double> out(values.request().shape);
        const float* in = values.data();
        double* to = out.mutable_data();
        const auto count = static_cast<std::size_t>(values.size());
        {
          py::gil_scoped_release released;
          char text[32];
          for (std::size_t i = 0; i < count; ++i) {
            const std::size_t length = text::format_real4_compact(in[i], text);
            double value = 0.0;
            const auto [end, error] = fast_float::from_chars(text, text + length, value);
            // NaN and the infinities, which the file spells out, read as themselves.
            to[i] = (error == std::errc() && end == text + length) ? value : static_cast<double>(in[i]);
          }
        }
        return out;
      },
      py::arg("values"));

  std::vector<std::string> names;
  std::vector<std::string> models;
  for (const auto& c : output_csv::results_columns) {
    names.emplace_back(c.name);
    models.emplace_back(c.model);
  }
  m.attr("COLUMNS") = names;
  m.attr("RESULTS_COLUMNS_TEXT") = std::string(output_csv::results_columns_text);
  m.attr("COLUMN_MODELS") = models;

  py::class_<Simulation, std::shared_ptr<Simulation>>(m, "_Simulation")
      .def(py::init([](const std::string& path) {
             py::gil_scoped_release released;
             return std::make_shared<Simulation>(Simulation::load(path));
           }),
           py::arg("path"))
      .def_property_readonly("steps", &Simulation::steps)
      .def("dates",
           [](const Simulation& s) {
             std::vector<std::string> out;
             for (std::int32_t i = 1; i <= s.steps(); ++i) out.push_back(s.date(i));
             return out;
           })
      .def("times",
           [](const Simulation& s) {
             std::vector<std::string> out;
             for (std::int32_t i = 1; i <= s.steps(); ++i) out.push_back(s.time(i));
             return out;
           })
      // The date texts (which = 0) or the time texts (1) of every step as one block of bytes, each text
      // padded with NUL bytes to the longest one's length, and that length: a numpy array of dtype
      // S<length> without a Python object per step.
      .def(
          "text_block",
          [](const Simulation& s, int which) {
            std::vector<std::string> texts;
            texts.reserve(static_cast<std::size_t>(s.steps()));
            std::size_t width = 1;
            for (std::int32_t i = 1; i <= s.steps(); ++i) {
              texts.push_back(which == 0 ? s.date(i) : s.time(i));
              width = std::max(width, texts.back().size());
            }
            std::string block(texts.size() * width, '\0');
            for (std::size_t i = 0; i < texts.size(); ++i)
              block.replace(i * width, texts[i].size(), texts[i]);
            return std::make_tuple(py::bytes(block), width);
          },
          py::arg("which"))
      .def("parameters",
           [](const Simulation& s) {
             const Parameters& p = s.configuration().parameters;
             return std::vector<double>{p.inalg_s, p.gralg_s, p.capalg_s, p.volalg_s, p.abstmp};
           })
      .def("settings",
           [](const Simulation& s) {
             const kelvara::Configuration& c = s.configuration();
             py::dict d;
             d["FNAME"] = std::string(c.fname.trimmed());
             d["INFILE"] = std::string(c.infile.trimmed());
             d["OUTFILE"] = std::string(c.outfile.trimmed());
             d["DELT_T"] = c.delt_t;
             d["DTYPE"] = c.dtype;
             d["CAL_STEP"] = c.cal_step;
             return d;
           })
      // run_many(sets, columns, threads): sets is an (n, 5) array of
      // parameters in the order of parameters(); columns are model column
      // indices; returns one (n, steps) float32 array per column.
      .def(
          "run_many",
          [](const Simulation& s, py::array_t<double, py::array::c_style | py::array::forcecast> sets,
             const std::vector<std::size_t>& columns, unsigned threads) {
            if (sets.ndim() != 2 || sets.shape(1) != 5) {
              throw py::value_error(
                  "parameter sets are rows of the five model parameters (an array of n x 5)");
            }
            const std::size_t n = static_cast<std::size_t>(sets.shape(0));
            std::vector<Parameters> list(n);
            const auto view = sets.unchecked<2>();
            for (std::size_t i = 0; i < n; ++i) {
              const auto k = static_cast<py::ssize_t>(i);
              list[i] = Parameters{view(k, 0), view(k, 1), view(k, 2), view(k, 3), view(k, 4)};
            }
            const std::size_t steps = static_cast<std::size_t>(s.steps());
            py::array_t<float> all({columns.size(), n, steps});
            float* const out = all.mutable_data();
            run_watching_signals([&](const std::function<bool()>& between_sets) {
              s.run_many(list, columns, out, threads, between_sets);
            });
            py::list arrays;
            for (std::size_t k = 0; k < columns.size(); ++k) arrays.append(all[py::int_(k)]);
            return arrays;
          },
          py::arg("sets"), py::arg("columns"), py::arg("threads"))
      .def(
          "run",
          [](const Simulation& s, const std::vector<double>& parameters) {
            const std::size_t steps = static_cast<std::size_t>(s.steps());
            std::vector<float> out(output_csv::columns * steps);
            {
              py::gil_scoped_release released;
              std::vector<std::size_t> all(output_csv::columns);
              std::vector<float*> outs(output_csv::columns);
              for (std::size_t c = 0; c < all.size(); ++c) {
                all[c] = c;
                outs[c] = out.data() + c * steps;
              }
              s.run_columns(parameters_of(parameters), all, outs);
            }
            return column_array(std::move(out), output_csv::columns, steps);
          },
          py::arg("parameters"));

  bind_cells(m);
}
