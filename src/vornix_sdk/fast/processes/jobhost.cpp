// vornix_sdk.fast.processes.jobhost: scripts run as child processes writing to
// a pseudo-terminal whose output a reader thread copies live to standard
// output: to the end (the exit code), detached behind a VornixProcess handle,
// or, inside a notebook kernel, through the kernel's shell.
//
// Every blocking step (reading the terminal, joining, waiting for the child,
// sleeping) goes through the interpreter, so other threads and Ctrl-C keep
// working while a run is under way.
#include "vornix/glue.hpp"

#include <climits>
#include <string>

namespace py = pybind11;
using namespace py::literals;

namespace {

constexpr Py_ssize_t kChunk = 1048576;

py::object os() { return glue::global("os"); }

// ---------------------------------------------------------------------------
// The output reader
// ---------------------------------------------------------------------------

bool is_os_error(const py::error_already_set &e) { return e.matches(PyExc_OSError); }

// sys.stdout.buffer, or none when fetching it fails in any way.
py::object byte_buffer_of(py::handle stdout_) {
    try {
        return stdout_.attr("buffer");
    } catch (py::error_already_set &e) {
        if (!glue::is_exception(e)) throw;
        return py::none();
    }
}

// One chunk to the caller's standard output.  A standard output that takes
// only text gets the chunk decoded as UTF-8 (a decoder kept across chunks, so
// a character split between two reads stays whole).
void write_chunk(py::handle chunk, py::object &decoder) {
    py::object stdout_ = glue::global("sys").attr("stdout");
    py::object buffer = byte_buffer_of(stdout_);
    if (!buffer.is_none()) {
        buffer.attr("write")(chunk);
    } else {
        try {
            stdout_.attr("write")(chunk);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_TypeError)) throw;
            if (decoder.is_none())
                decoder = py::module_::import("codecs").attr("getincrementaldecoder")("utf-8")("errors"_a = "replace");
            stdout_.attr("write")(decoder.attr("decode")(chunk));
        }
    }
    stdout_.attr("flush")();
}

// Copies the master side to standard output until it ends, then releases it;
// in a detached run, waits for the child and writes its exit code.
void output_reader(py::object master_fd, py::object process, py::object daemon, py::object return_code_path) {
    py::object decoder = py::none();
    for (;;) {
        try {
            py::object chunk = os().attr("read")(master_fd, kChunk);
            if (py::len(chunk) == 0) break;
            try {
                write_chunk(chunk, decoder);
            } catch (py::error_already_set &e) {
                // Only this chunk is lost: the terminal is drained to its end
                // either way, or the child would block on a full terminal.
                if (is_os_error(e) || !glue::is_exception(e)) throw;
            }
        } catch (py::error_already_set &e) {
            if (!is_os_error(e)) throw;
            break;
        }
    }
    try {
        os().attr("close")(master_fd);
    } catch (py::error_already_set &e) {
        if (!is_os_error(e)) throw;
    }
    if (glue::truthy(daemon) && glue::truthy(return_code_path)) {
        process.attr("wait")();
        py::object file = glue::global("io").attr("open")(return_code_path, "w");
        glue::with_file(file, [&](py::object f) { return f.attr("write")(py::str(process.attr("returncode"))); });
    }
}

// ---------------------------------------------------------------------------
// Starting a run
// ---------------------------------------------------------------------------

// Descriptors and the return-code file of a run that has not reached its
// reader: released if starting fails.
struct Preparation {
    py::object master_fd, slave_fd, return_code_path = py::none();

    void release() {
        // An error is on its way out: keep it, whatever the releases do.
        py::error_already_set pending = glue::caught();
        for (py::object *fd : {&slave_fd, &master_fd}) {
            if (!fd->ptr()) continue;
            try {
                os().attr("close")(*fd);
            } catch (py::error_already_set &) {
            }
        }
        if (!return_code_path.is_none()) {
            try {
                os().attr("remove")(return_code_path);
            } catch (py::error_already_set &) {
            }
        }
        throw pending;
    }
};

py::object run_with_live_output(py::object command, py::object daemon, py::object env) {
    Preparation run;
    py::object process, reader_thread;
    try {
        py::tuple pair = glue::global("pty").attr("openpty")();
        run.master_fd = pair[0];
        run.slave_fd = pair[1];
        if (glue::truthy(daemon)) {
            py::object file = glue::global("tempfile").attr("NamedTemporaryFile")("delete"_a = false);
            run.return_code_path = file.attr("name");
            file.attr("close")();
        }
        if (PyUnicode_Check(command.ptr())) command = glue::global("shlex").attr("split")(command);
        process = glue::global("subprocess").attr("Popen")(command, "stdout"_a = run.slave_fd,
                                                            "stderr"_a = run.slave_fd, "text"_a = true, "env"_a = env);
        py::object slave = run.slave_fd;
        run.slave_fd = py::object();
        os().attr("close")(slave);

        py::object reader = py::module_::import("functools").attr("partial")(
            glue::global("_output_reader"), run.master_fd, process, daemon, run.return_code_path);
        reader_thread = glue::global("threading").attr("Thread")("target"_a = reader);
        reader_thread.attr("daemon") = daemon;
        reader_thread.attr("start")();
    } catch (...) {
        run.release();
    }
    if (glue::truthy(daemon))
        return glue::global("VornixProcess")("process"_a = process, "thread"_a = reader_thread,
                                             "return_code_path"_a = run.return_code_path,
                                             "pid"_a = process.attr("pid"));
    reader_thread.attr("join")();
    process.attr("wait")();
    return process.attr("returncode");
}

// ---------------------------------------------------------------------------
// The process handle
// ---------------------------------------------------------------------------

[[noreturn]] void wrong_result(const char *expected, py::handle value) {
    glue::raise(PyExc_TypeError, std::string("Expected ") + expected + ", got " + Py_TYPE(value.ptr())->tp_name);
}

// A result declared as an integer or none.
py::object int_or_none(py::object value) {
    if (!value.is_none() && !PyLong_CheckExact(value.ptr())) wrong_result("int", value);
    return value;
}

bool notebook_mode(py::handle self) { return glue::truthy(self.attr("ipython_mode")); }

void clear_latch(py::handle self) { self.attr("_is_running") = false; }

bool answers_running(py::handle self) { return glue::truthy(self.attr("is_running")()); }

// os.kill(pid, sig); false when it raised OSError.
bool signal_reaches(py::handle pid, py::handle sig) {
    try {
        os().attr("kill")(pid, sig);
        return true;
    } catch (py::error_already_set &e) {
        if (!is_os_error(e)) throw;
        return false;
    }
}

void init(py::object self, py::object process, py::object thread, py::object return_code_path, py::object log_file,
          py::object pid, py::object ipython_mode) {
    self.attr("process") = process;
    self.attr("thread") = thread;
    self.attr("return_code_path") = return_code_path;
    self.attr("log_file") = log_file;
    self.attr("pid") = pid;
    self.attr("ipython_mode") = ipython_mode;
    self.attr("_is_running") = true;
}

bool is_running(py::object self) {
    if (!glue::truthy(self.attr("_is_running"))) return false;
    if (notebook_mode(self)) {
        py::object pid = self.attr("pid");
        if (pid.is_none()) return false;
        if (signal_reaches(pid, py::int_(0))) return true;
        clear_latch(self);
        return false;
    }
    py::object process = self.attr("process");
    if (process.is_none()) return false;
    if (process.attr("poll")().is_none()) return true;
    clear_latch(self);
    return false;
}

// The code in the return-code file; none while it is empty or unreadable as an
// integer, or gone.
py::object code_from_file(py::handle path) {
    try {
        py::object file = glue::global("io").attr("open")(path);
        py::object text = glue::with_file(file, [](py::object f) { return f.attr("read")(); });
        return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyLong_Type))(text.attr("strip")());
    } catch (py::error_already_set &e) {
        if (e.matches(PyExc_ValueError) || e.matches(PyExc_FileNotFoundError)) return py::none();
        throw;
    }
}

py::object get_return_code(py::object self) {
    if (answers_running(self)) return py::none();
    if (notebook_mode(self)) return py::none();
    py::object process = self.attr("process");
    if (!process.is_none()) return int_or_none(process.attr("returncode"));
    py::object path = self.attr("return_code_path");
    if (glue::truthy(path) && glue::truthy(os().attr("path").attr("exists")(path))) return int_or_none(code_from_file(path));
    return py::none();
}

bool terminate_notebook_child(py::object self, long long timeout) {
    py::object pid = self.attr("pid");
    py::object signals = glue::global("signal");
    try {
        os().attr("kill")(pid, signals.attr("SIGTERM"));
        for (long long second = 0; second < timeout; ++second) {
            glue::global("time").attr("sleep")(1);
            if (!signal_reaches(pid, py::int_(0))) {
                clear_latch(self);
                return true;
            }
        }
    } catch (py::error_already_set &e) {
        if (!is_os_error(e)) throw;
        clear_latch(self);
        return true;
    }
    if (!signal_reaches(pid, signals.attr("SIGKILL"))) return false;
    clear_latch(self);
    return true;
}

bool terminate(py::object self, py::int_ timeout) {
    if (!answers_running(self)) return true;
    if (notebook_mode(self)) {
        int overflow = 0;
        long long seconds = PyLong_AsLongLongAndOverflow(timeout.ptr(), &overflow);
        if (overflow) seconds = overflow > 0 ? LLONG_MAX : LLONG_MIN;
        return terminate_notebook_child(self, seconds);
    }
    py::object process = self.attr("process");
    process.attr("terminate")();
    try {
        process.attr("wait")("timeout"_a = timeout);
    } catch (py::error_already_set &e) {
        if (!e.matches(glue::global("subprocess").attr("TimeoutExpired"))) throw;
        process.attr("kill")();
        process.attr("wait")();
    }
    clear_latch(self);
    return true;
}

py::object wait_for_notebook_child(py::object self, std::optional<double> timeout) {
    py::object time = glue::global("time");
    if (!timeout) {
        while (answers_running(self)) time.attr("sleep")(0.5);
        return self.attr("get_return_code")();
    }
    py::object deadline = time.attr("time")() + py::float_(*timeout);
    while (time.attr("time")() < deadline) {
        if (!answers_running(self)) return self.attr("get_return_code")();
        time.attr("sleep")(0.5);
    }
    return py::none();
}

py::object wait(py::object self, std::optional<double> timeout) {
    if (notebook_mode(self)) return int_or_none(wait_for_notebook_child(self, timeout));
    py::object process = self.attr("process");
    if (process.is_none()) return int_or_none(self.attr("get_return_code")());
    py::object limit = timeout ? py::object(py::float_(*timeout)) : py::object(py::none());
    py::object code;
    try {
        code = process.attr("wait")("timeout"_a = limit);
    } catch (py::error_already_set &e) {
        if (!e.matches(glue::global("subprocess").attr("TimeoutExpired"))) throw;
        return py::none();
    }
    clear_latch(self);
    return int_or_none(code);
}

py::str format_text(py::handle value) { return glue::checked(PyObject_Format(value.ptr(), py::str("").ptr())); }

py::object to_text(py::object self) {
    std::string status = "running";
    if (!answers_running(self))
        status = "completed (return code: " + glue::utf8(format_text(self.attr("get_return_code")())) + ")";
    return glue::from_utf8("VornixProcess(pid=" + glue::utf8(format_text(self.attr("pid"))) + ", status=" + status + ")");
}

py::object to_repr(py::object self) {
    py::object text = self.attr("__str__")();
    if (!text.is_none() && !PyUnicode_CheckExact(text.ptr())) wrong_result("unicode", text);
    return text;
}

// ---------------------------------------------------------------------------
// The script runner
// ---------------------------------------------------------------------------

py::list command_list(py::str script_path, std::optional<py::dict> args, std::optional<py::list> script_args,
                      py::str python_executable) {
    py::list command;
    command.append(python_executable);
    command.append(script_path);
    if (args) {
        py::object json_text = glue::global("json").attr("dumps")(*args);
        command.append("--args");
        command.append(json_text);
    }
    if (script_args)
        for (py::handle item : *script_args) command.append(item);
    return command;
}

py::dict child_environment(std::optional<py::dict> env_vars) {
    py::dict env(os().attr("environ"));
    if (env_vars && !env_vars->empty()) env.attr("update")(*env_vars);
    return env;
}

py::str quoted(py::handle item) { return glue::global("shlex").attr("quote")(item); }

py::str command_text(const py::list &command) {
    py::list items;
    for (py::handle item : command) items.append(quoted(item));
    return py::str(" ").attr("join")(items);
}

// The running notebook shell, or none (also when IPython is missing).
py::object interactive_shell() {
    try {
        return glue::import_from("IPython", "get_ipython")();
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ImportError)) throw;
        return py::none();
    }
}

// The notebook path to the end: the command's exit code as the shell records
// it (negative for a signal), none when it records none.
py::object run_in_shell(py::handle shell, const py::str &text) {
    glue::print(py::str("Detected IPython/Colab environment. Running command: ") + text);
    py::object user_ns = shell.attr("user_ns");
    user_ns.attr("pop")("_exit_code", py::none());
    shell.attr("system")(text);
    py::object code = user_ns.attr("get")("_exit_code");
    return PyLong_CheckExact(code.ptr()) ? code : py::none();
}

// A fresh log file for a background run: created exclusively, mode 0600, in
// the interpreter's temporary directory, never a name planted in advance.
py::object default_log_path(const py::str &script_path) {
    py::object base = script_path.attr("rsplit")("/", 1)[py::int_(-1)];
    py::tuple made = glue::global("tempfile").attr("mkstemp")("prefix"_a = base + py::str("_"), "suffix"_a = ".log");
    os().attr("close")(made[0]);
    return made[1];
}

py::object run_in_background(py::handle shell, const py::str &text, const py::str &script_path,
                             std::optional<py::str> log_file) {
    glue::print("Detected IPython/Colab environment with daemon=True. Using background execution.");
    py::object log_path = log_file && glue::truthy(*log_file) ? py::object(*log_file) : default_log_path(script_path);
    py::str line = py::str("nohup ") + text + py::str(" > ") + quoted(log_path) + py::str(" 2>&1 & echo $!");
    py::object output = shell.attr("getoutput")(line);
    py::object VornixProcess = glue::global("VornixProcess");
    try {
        py::object last = output[py::int_(-1)];
        py::object pid = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyLong_Type))(last.attr("strip")());
        glue::print(py::str("Started daemon process with PID: ") + py::str(pid) + py::str(" (log: ") + log_path +
                    py::str(")"));
        return VornixProcess("process"_a = py::none(), "log_file"_a = log_path, "pid"_a = pid, "ipython_mode"_a = true);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_IndexError) && !e.matches(PyExc_ValueError)) throw;
    }
    glue::print(py::str("Warning: Could not determine PID of daemon process (log: ") + log_path + py::str(")"));
    return VornixProcess("process"_a = py::none(), "log_file"_a = log_path, "ipython_mode"_a = true);
}

py::object run_script(py::str script_path, std::optional<py::dict> args, std::optional<py::list> script_args,
                      py::str python_executable, std::optional<py::dict> env_vars, py::object daemon,
                      std::optional<py::str> working_dir, std::optional<py::str> log_file) {
    if (!glue::truthy(os().attr("path").attr("exists")(script_path)))
        glue::raise(PyExc_FileNotFoundError, "Script not found: " + glue::utf8(script_path));
    py::list command = command_list(script_path, args, script_args, python_executable);
    py::dict env = child_environment(env_vars);
    py::str text = command_text(command);

    py::object original_dir;
    if (working_dir && glue::truthy(*working_dir)) {
        original_dir = os().attr("getcwd")();
        os().attr("chdir")(*working_dir);
    }
    py::object result;
    glue::try_finally(
        [&] {
            py::object shell = interactive_shell();
            if (shell.is_none())
                result = glue::global("run_with_live_output")(command, "daemon"_a = daemon, "env"_a = env);
            else if (!glue::truthy(daemon))
                result = run_in_shell(shell, text);
            else
                result = run_in_background(shell, text, script_path, log_file);
        },
        [&] {
            if (original_dir) os().attr("chdir")(original_dir);
        });
    return result;
}

}  // namespace

GLUE_MODULE(jobhost, m) {
    for (const char *name : {"io", "os", "sys", "pty", "json", "shlex", "signal", "subprocess", "tempfile", "threading", "time"})
        m.attr(name) = glue::import(name);

    glue::Class cls(m, "VornixProcess", py::tuple(),
                    "Handle of a child process running detached: whether it runs, its exit code, stopping it and "
                    "waiting for it.  In notebook mode only its process identifier is known.");
    cls.def("__init__", init,
            {glue::any("self"), glue::any("process") = py::none(), glue::any("thread") = py::none(),
             glue::any("return_code_path") = py::none(), glue::any("log_file") = py::none(),
             glue::any("pid") = py::none(), glue::any("ipython_mode") = false});
    cls.def("is_running", is_running, {glue::any("self")}, "Whether the child still runs.");
    cls.def("get_return_code", get_return_code, {glue::any("self")},
            "The child's exit code, or None while it runs, in notebook mode, or when none is available.");
    cls.def("terminate", terminate, {glue::any("self"), glue::integer("timeout") = 5},
            "Stop the child: the termination signal, up to timeout seconds' wait, then a forced kill.");
    cls.def("wait", wait, {glue::any("self"), glue::real_or_none("timeout") = py::none()},
            "Wait for the child to end (at most timeout seconds) and return its exit code, or None.");
    cls.def("__str__", to_text, {glue::any("self")});
    cls.def("__repr__", to_repr, {glue::any("self")});
    cls.finish();

    glue::def(m, "_output_reader", output_reader,
              {glue::any("master_fd"), glue::any("process"), glue::any("daemon"), glue::any("return_code_path")},
              "Copy a run's pseudo-terminal output to standard output until it ends.");
    glue::def(m, "run_with_live_output", run_with_live_output,
              {glue::any("command"), glue::any("daemon") = false, glue::any("env") = py::none()},
              "Run a command on a pseudo-terminal, copying its output live to standard output.  Returns its exit "
              "code, or with daemon a VornixProcess at once.");
    glue::def(m, "run_script", run_script,
              {glue::text("script_path"), glue::mapping("args") = py::none(), glue::list("script_args") = py::none(),
               glue::text("python_executable") = "python", glue::mapping("env_vars") = py::none(),
               glue::any("daemon") = false, glue::text("working_dir") = py::none(),
               glue::text("log_file") = py::none()},
              "Run a script with an interpreter: its JSON arguments after \"--args\", extra arguments, extra "
              "environment variables and a working directory; live output to the end (the exit code) or detached "
              "(a VornixProcess), or through a notebook kernel's shell.");
}
