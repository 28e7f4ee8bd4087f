// vornix_sdk.fast.processes.jobhost: scripts run as child processes writing to
// a pseudo-terminal whose output a reader thread copies live to standard
// output: to the end (the exit code), detached behind a VornixProcess handle,
// or, inside a notebook kernel, through the kernel's shell.
//
// Every blocking step (reading the terminal, joining, waiting for the child,
// sleeping) goes through the interpreter, so other threads and Ctrl-C keep
// working while a run is under way.
#include "vornix/glue.hpp"
#include "vornix/thread_calls.hpp"

#include <climits>
#include <optional>
#include <string>

namespace py = pybind11;
using namespace py::literals;

namespace {

constexpr Py_ssize_t kChunk = 1048576;

py::object os() { return glue::global("os"); }

bool is_os_error(const py::error_already_set &e) { return e.matches(PyExc_OSError); }

// ---------------------------------------------------------------------------
// The output reader
// ---------------------------------------------------------------------------
//
// The reader runs on a thread of its own, which the interpreter may end at
// exit inside any call into Python: every such call goes through the guarded
// calls.

struct ReaderNames {
    PyObject *read = glue::interned("read");
    PyObject *write = glue::interned("write");
    PyObject *flush = glue::interned("flush");
    PyObject *close = glue::interned("close");
    PyObject *wait = glue::interned("wait");
    PyObject *decode = glue::interned("decode");
    PyObject *buffer = glue::interned("buffer");
    PyObject *returncode = glue::interned("returncode");
    glue::Keywords errors{"errors"};
    glue::Keywords final{"final"};
};

const ReaderNames &reader_names() {
    static const ReaderNames *n = new ReaderNames();  // kept for the process
    return *n;
}

// sys.stdout as it is now: a chunk goes wherever standard output points when
// it arrives.
py::object current_stdout() { return glue::global("sys").attr("stdout"); }

// sys.stdout.buffer, or none when fetching it fails in any way.
py::object byte_buffer_of(py::handle stdout_) {
    py::object buffer = py::none();
    try {
        buffer = glue::guarded_call(glue::builtin("getattr"), stdout_, py::handle(reader_names().buffer));
    } catch (py::error_already_set &) {
    }
    return buffer;
}

// The UTF-8 decoding for a standard output that takes only text: one
// incremental decoder per run, so that a character split between two reads
// stays whole and a final partial one shows as U+FFFD.
class TextDecoding {
public:
    py::object decode(py::handle chunk) {
        const ReaderNames &n = reader_names();
        if (!decoder_) {
            py::object factory = glue::guarded_import_from("codecs", "getincrementaldecoder");
            decoder_ = glue::guarded_call_kw(glue::guarded_call(factory, "utf-8"), n.errors, "replace");
        }
        return glue::guarded_call_method(decoder_, n.decode, chunk);
    }

    // The text the decoder still holds at the end of the output ("" when it
    // holds none or was never needed).
    py::object rest() {
        if (!decoder_) return py::str("");
        return glue::guarded_call_method_kw(decoder_, reader_names().decode, reader_names().final, py::bytes(""), true);
    }

    bool used() const { return static_cast<bool>(decoder_); }

private:
    py::object decoder_;
};

// Hands the bytes to a standard output without a byte buffer; one that
// refuses bytes (TypeError) gets them as text.
void write_bytes_or_text(py::handle stdout_, py::handle chunk, TextDecoding &decoding) {
    const ReaderNames &n = reader_names();
    std::optional<py::error_already_set> refused =
        glue::exception_from([&] { glue::guarded_call_method(stdout_, n.write, chunk); });
    if (!refused) return;
    if (!refused->matches(PyExc_TypeError)) throw *refused;
    glue::guarded_call_method(stdout_, n.write, decoding.decode(chunk));
}

// One chunk to the caller's standard output, flushed at once.
void write_chunk(py::handle chunk, TextDecoding &decoding) {
    const ReaderNames &n = reader_names();
    py::object stdout_ = current_stdout();
    py::object buffer = byte_buffer_of(stdout_);
    if (!buffer.is_none())
        glue::guarded_call_method(buffer, n.write, chunk);
    else
        write_bytes_or_text(stdout_, chunk, decoding);
    glue::guarded_call_method(stdout_, n.flush);
}

// The end of a text-only output: what the decoder still holds.
void write_rest(TextDecoding &decoding) {
    if (!decoding.used()) return;
    py::object rest = decoding.rest();
    if (py::len(rest) == 0) return;
    const ReaderNames &n = reader_names();
    py::object stdout_ = current_stdout();
    glue::guarded_call_method(stdout_, n.write, rest);
    glue::guarded_call_method(stdout_, n.flush);
}

// The copy of a run's output to standard output.  Standard output cannot stop
// it: an OSError ends the copy (the master side is released, so the child
// gets an error instead of a full terminal), any other error of the
// Exception family loses its chunk only, and one outside that family (an
// exit request) stops the writing while the terminal is drained to its end;
// it is raised once the run is over.
class OutputCopy {
public:
    // Takes one chunk; false once the copy has ended.
    bool take(py::handle chunk) {
        if (!held_) settle_after([&] { write_chunk(chunk, decoding_); });
        return !ended_;
    }

    void finish() {
        if (!held_ && !ended_) settle_after([&] { write_rest(decoding_); });
    }

    void raise_held() const {
        if (held_) throw *held_;
    }

private:
    // Runs one write; an error of any kind is settled once its handler has ended.
    template <class Write>
    void settle_after(Write &&write) {
        std::optional<glue::Escaped> escaped;
        try {
            write();
        } catch (...) {
            escaped.emplace();
        }
        if (escaped) settle(escaped->error());
    }

    void settle(const py::error_already_set &failure) {
        if (is_os_error(failure))
            ended_ = true;
        else if (!glue::is_exception(failure))
            held_ = failure;
    }

    TextDecoding decoding_;
    std::optional<py::error_already_set> held_;
    bool ended_ = false;
};

// The next chunk from the master side; none at its end (an empty read, or
// the input/output error Linux gives once the slave side is closed).
py::object next_chunk(py::handle master_fd) {
    py::object chunk;
    std::optional<py::error_already_set> failure =
        glue::exception_from([&] { chunk = glue::guarded_call(os().attr("read"), master_fd, kChunk); });
    if (failure) {
        if (!is_os_error(*failure)) throw *failure;
        return py::none();
    }
    return py::len(chunk) == 0 ? py::none() : chunk;
}

void release_master(py::handle master_fd) {
    std::optional<py::error_already_set> failure =
        glue::exception_from([&] { glue::guarded_call(os().attr("close"), master_fd); });
    if (failure && !is_os_error(*failure)) throw *failure;
}

// A detached run's exit code into its return-code file, once the child has
// ended (the file is closed whatever the write does).
void write_return_code(py::handle process, py::handle return_code_path) {
    const ReaderNames &n = reader_names();
    glue::guarded_call_method(process, n.wait);
    py::object file = glue::guarded_call(glue::global("io").attr("open"), return_code_path, "w");
    glue::try_finally([&] { glue::guarded_call_method(file, n.write, py::str(glue::getattr(process, n.returncode))); },
                      [&] { glue::guarded_call_method(file, n.close); });
}

// Copies the master side to standard output until it ends, then releases it;
// in a detached run, waits for the child and writes its exit code.
void output_reader(py::object master_fd, py::object process, py::object daemon, py::object return_code_path) {
    OutputCopy copy;
    for (;;) {
        py::object chunk = next_chunk(master_fd);
        if (chunk.is_none() || !copy.take(chunk)) break;
    }
    copy.finish();
    release_master(master_fd);
    if (glue::truthy(daemon) && glue::truthy(return_code_path)) write_return_code(process, return_code_path);
    copy.raise_held();
}

// ---------------------------------------------------------------------------
// Starting a run
// ---------------------------------------------------------------------------

// A run being started: its descriptors and return-code file, released when
// starting fails before the reader has them.
struct Start {
    py::object master_fd, slave_fd, return_code_path = py::none();
    py::object process, reader_thread;

    void begin(py::object command, py::handle daemon, py::handle env) {
        py::tuple pair = glue::global("pty").attr("openpty")();
        master_fd = pair[0];
        slave_fd = pair[1];
        if (glue::truthy(daemon)) {
            py::object file = glue::global("tempfile").attr("NamedTemporaryFile")("delete"_a = false);
            return_code_path = file.attr("name");
            file.attr("close")();
        }
        if (PyUnicode_Check(command.ptr())) command = glue::global("shlex").attr("split")(command);
        process = glue::global("subprocess").attr("Popen")(command, "stdout"_a = slave_fd, "stderr"_a = slave_fd,
                                                           "text"_a = true, "env"_a = env);
        py::object slave = std::move(slave_fd);  // the child's now: not closed again if this fails
        os().attr("close")(slave);

        py::object reader = py::module_::import("functools").attr("partial")(
            glue::global("_output_reader"), master_fd, process, daemon, return_code_path);
        reader_thread = glue::global("threading").attr("Thread")("target"_a = reader);
        reader_thread.attr("daemon") = daemon;
        reader_thread.attr("start")();
    }

    // Releases what the failed start holds; the start's error goes on.
    [[noreturn]] void abandon(const py::error_already_set &failure) {
        for (py::object *fd : {&slave_fd, &master_fd})
            if (fd->ptr()) glue::exception_from([&] { os().attr("close")(*fd); });
        if (!return_code_path.is_none()) glue::exception_from([&] { os().attr("remove")(return_code_path); });
        throw failure;
    }
};

py::object run_with_live_output(py::object command, py::object daemon, py::object env) {
    Start run;
    std::optional<glue::Escaped> escaped;
    try {
        run.begin(command, daemon, env);
    } catch (...) {
        escaped.emplace();
    }
    if (escaped) run.abandon(escaped->error());
    if (glue::truthy(daemon))
        return glue::global("VornixProcess")("process"_a = run.process, "thread"_a = run.reader_thread,
                                             "return_code_path"_a = run.return_code_path,
                                             "pid"_a = run.process.attr("pid"));
    run.reader_thread.attr("join")();
    run.process.attr("wait")();
    return run.process.attr("returncode");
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

// The notebook child's polite end: the termination signal, then a probe after
// each second of `timeout`; false only when the forced kill cannot be sent.
bool terminate_notebook_child(py::object self, long long timeout) {
    py::object pid = self.attr("pid");
    py::object signals = glue::global("signal");
    bool gone = false;
    std::optional<py::error_already_set> failure = glue::exception_from([&] {
        os().attr("kill")(pid, signals.attr("SIGTERM"));
        for (long long second = 0; second < timeout && !gone; ++second) {
            glue::global("time").attr("sleep")(1);
            gone = !signal_reaches(pid, py::int_(0));
        }
    });
    if (failure && !is_os_error(*failure)) throw *failure;
    if (!failure && !gone && !signal_reaches(pid, signals.attr("SIGKILL"))) return false;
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
    py::object timeout_expired = glue::global("subprocess").attr("TimeoutExpired");
    process.attr("terminate")();
    std::optional<py::error_already_set> failure =
        glue::exception_from([&] { process.attr("wait")("timeout"_a = timeout); });
    if (failure) {
        if (!failure->matches(timeout_expired)) throw *failure;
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
    py::object timeout_expired = glue::global("subprocess").attr("TimeoutExpired");
    py::object code;
    std::optional<py::error_already_set> failure =
        glue::exception_from([&] { code = process.attr("wait")("timeout"_a = limit); });
    if (failure) {
        if (!failure->matches(timeout_expired)) throw *failure;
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

// A copy of the caller's environment, whatever os.environ has been bound to
// (a plain dict included), with env_vars added.
py::dict child_environment(std::optional<py::dict> env_vars) {
    py::dict env = glue::builtin("dict")(os().attr("environ"));
    if (env_vars && !env_vars->empty()) env.attr("update")(*env_vars);
    return env;
}

py::str quoted(py::handle item) { return glue::global("shlex").attr("quote")(item); }

// An item quoted for a POSIX shell and then for the notebook shell, which
// expands a command text before any shell sees it: "{...}" is evaluated as
// Python and "$name" replaced by a variable of the user's namespace.  Every
// brace is doubled (the expansion gives back the single one), and every
// dollar sign, which quoting always leaves inside single quotes, is followed
// by a closed and a reopened quote ("$''"): the expansion finds no name
// after it, and the POSIX shell reads the same text.
py::str for_notebook_shell(const py::str &quoted_item) {
    return quoted_item.attr("replace")("{", "{{").attr("replace")("}", "}}").attr("replace")("$", "$''");
}

py::str joined(const py::list &items) { return py::str(" ").attr("join")(items); }

py::str command_text(const py::list &command) {
    py::list items;
    for (py::handle item : command) items.append(quoted(item));
    return joined(items);
}

py::str notebook_command_text(const py::list &command) {
    py::list items;
    for (py::handle item : command) items.append(for_notebook_shell(quoted(item)));
    return joined(items);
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

// Runs a command and writes its exit status, as the child-process object
// gives it (negative for a signal), into the file named first.  The shell
// that the notebook shell runs reports a signal as a status above 128, and
// the notebook shell reads every status above 128 as a signal, so only the
// command's own parent can tell the exit code 143 from the termination
// signal.  Like the shell, it leaves Ctrl-C and Ctrl-\ to the command and
// answers 127 for a program it cannot find.
constexpr const char *kExitStatusRecorder = R"(import os, signal, sys
status_path, command = sys.argv[1], sys.argv[2:]
keyboard = (signal.SIGINT, signal.SIGQUIT)
for number in keyboard:
    signal.signal(number, signal.SIG_IGN)
try:
    pid = os.posix_spawnp(command[0], command, os.environ, setsigdef=keyboard)
    code = os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])
except OSError as error:
    sys.stderr.write(command[0] + ": " + str(error.strerror) + "\n")
    code = 127 if isinstance(error, FileNotFoundError) else 126
with open(status_path, "w") as status_file:
    status_file.write(str(code))
sys.exit(code if code >= 0 else 128 - code)
)";

// A fresh file in the interpreter's temporary directory: created
// exclusively, mode 0600, never a name planted in advance.
py::object fresh_file(py::handle prefix, const char *suffix) {
    py::tuple made = glue::global("tempfile").attr("mkstemp")("prefix"_a = prefix, "suffix"_a = suffix);
    os().attr("close")(made[0]);
    return made[1];
}

// The integer in a status file, or none when it holds none.
py::object recorded_status(py::handle path) {
    py::object text = glue::with_file(glue::global("io").attr("open")(path),
                                      [](py::object f) { return f.attr("read")(); });
    try {
        return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyLong_Type))(text.attr("strip")());
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ValueError)) throw;
        return py::none();
    }
}

// The notebook shell's own record of the last status (every status above 128
// read as a signal), none when it records none.
py::object shell_status(py::handle shell) {
    py::object code = shell.attr("user_ns").attr("get")("_exit_code");
    return PyLong_CheckExact(code.ptr()) ? code : py::none();
}

// The notebook path to the end: the command runs through the notebook shell's
// `system`, under the recorder when this interpreter can be started again,
// and the result is its exit status as a run outside a notebook gives it.
py::object run_in_shell(py::handle shell, const py::list &command, const py::str &text) {
    glue::print(py::str("Detected IPython/Colab environment. Running command: ") + text);
    py::object executable = glue::global("sys").attr("executable");
    shell.attr("user_ns").attr("pop")("_exit_code", py::none());
    if (!glue::truthy(executable)) {
        shell.attr("system")(notebook_command_text(command));
        return shell_status(shell);
    }
    py::object status_path = fresh_file(py::str("jobhost_"), ".status");
    py::list recorded;
    for (py::handle item : {py::object(executable), py::object(py::str("-P")), py::object(py::str("-c")),
                            py::object(py::str(kExitStatusRecorder)), status_path})
        recorded.append(item);
    for (py::handle item : command) recorded.append(item);
    py::object status;
    glue::try_finally(
        [&] {
            shell.attr("system")(notebook_command_text(recorded));
            status = recorded_status(status_path);
        },
        [&] { glue::exception_from([&] { os().attr("remove")(status_path); }); });
    return status.is_none() ? shell_status(shell) : status;
}

// A fresh log file for a background run, named after the script.
py::object default_log_path(const py::str &script_path) {
    py::object base = script_path.attr("rsplit")("/", 1)[py::int_(-1)];
    return fresh_file(base + py::str("_"), ".log");
}

py::object run_in_background(py::handle shell, const py::list &command, const py::str &script_path,
                             std::optional<py::str> log_file) {
    glue::print("Detected IPython/Colab environment with daemon=True. Using background execution.");
    py::object log_path = log_file && glue::truthy(*log_file) ? py::object(*log_file) : default_log_path(script_path);
    py::str line = py::str("nohup ") + notebook_command_text(command) + py::str(" > ") +
                   for_notebook_shell(quoted(log_path)) + py::str(" 2>&1 & echo $!");
    py::object output = shell.attr("getoutput")(line);
    py::object VornixProcess = glue::global("VornixProcess");
    py::object pid;
    std::optional<py::error_already_set> unreadable = glue::exception_from([&] {
        py::object last = output[py::int_(-1)];
        pid = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyLong_Type))(last.attr("strip")());
    });
    if (unreadable) {
        if (!unreadable->matches(PyExc_IndexError) && !unreadable->matches(PyExc_ValueError)) throw *unreadable;
        glue::print(py::str("Warning: Could not determine PID of daemon process (log: ") + log_path + py::str(")"));
        return VornixProcess("process"_a = py::none(), "log_file"_a = log_path, "ipython_mode"_a = true);
    }
    glue::print(py::str("Started daemon process with PID: ") + py::str(pid) + py::str(" (log: ") + log_path +
                py::str(")"));
    return VornixProcess("process"_a = py::none(), "log_file"_a = log_path, "pid"_a = pid, "ipython_mode"_a = true);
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
                result = run_in_shell(shell, command, text);
            else
                result = run_in_background(shell, command, script_path, log_file);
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
