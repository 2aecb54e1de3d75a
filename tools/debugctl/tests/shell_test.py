#!/usr/bin/env python3
"""The debugctl shell driven for real: a pseudo-terminal, keys typed as an
operator types them, a router process (routing_daemon) on a private store and
runtime directory. Also the shell on piped input, and the bash completion
script.

usage: shell_test.py BIN_DIR COMPLETION_SCRIPT
"""

import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import traceback

import pexpect

PROMPT = "debugctl> "
WAIT = 5  # seconds for anything that must come


class Setup:
    def __init__(self, bin_dir):
        self.bin = bin_dir
        self.dir = tempfile.mkdtemp(prefix="debugctl_shell_")
        self.env = {k: v for k, v in os.environ.items()
                    if k not in ("SYSDB_URL", "PLATFORM_RUNTIME_DIR", "DEBUG_TTY", "PLATFORM_LOG")}
        self.env.update(SYSDB_URL="sqlite:%s/sysdb.db" % self.dir,
                        PLATFORM_RUNTIME_DIR="%s/run" % self.dir, HOME=self.dir,
                        DEBUG_TTY="vty0", PLATFORM_LOG="file:%s/platform.log" % self.dir,
                        TERM="xterm", PATH=bin_dir + ":" + os.environ.get("PATH", ""))
        self.daemon = subprocess.Popen([os.path.join(bin_dir, "routing_daemon"), "--interval", "40",
                                        "--quiet"], env=self.env, stdout=subprocess.PIPE,
                                       stderr=subprocess.STDOUT, text=True)
        line = self.daemon.stdout.readline()
        if "ready" not in line:
            raise AssertionError("routing_daemon did not get ready: %r" % line)

    def debugctl(self, *args, stdin=""):
        return subprocess.run([os.path.join(self.bin, "debugctl")] + list(args), input=stdin,
                              env=self.env, capture_output=True, text=True, timeout=WAIT * 2)

    def shell(self):
        sh = pexpect.spawn(os.path.join(self.bin, "debugctl"), env=self.env, encoding="utf-8",
                           codec_errors="replace", timeout=WAIT, dimensions=(40, 160))
        sh.expect_exact(PROMPT)
        return sh

    def close(self):
        self.daemon.send_signal(signal.SIGTERM)
        try:
            self.daemon.wait(WAIT)
        except subprocess.TimeoutExpired:
            self.daemon.kill()
            self.daemon.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


def line_of(sh, command):
    """Types a command; what it printed before the next prompt."""
    sh.send(command + "\r")
    sh.expect_exact("\n")
    sh.expect_exact(PROMPT)
    return sh.before


def check(cond, what, seen=""):
    if not cond:
        raise AssertionError("%s\n---- seen ----\n%s" % (what, seen))


def test_question_mark_helps_and_keeps_the_line(s):
    sh = s.shell()
    sh.send("debug ?")
    sh.expect("FLAG-PATH +flag path")
    sh.expect("--tty +terminal")
    sh.expect("known:.*routing/spf")
    # The line comes back as it was, and typing goes on from there.
    sh.expect_exact(PROMPT + "debug ")
    out = line_of(sh, "routing/spf --tty vty5")
    check("debugctl:" not in out, "the line after ? ran", out)
    out = line_of(sh, "show --tty vty5")
    check("debug routing/spf" in out, "show lists what the line set", out)
    # Anywhere on a line: at its start, the commands.
    sh.send("show --tty vty5\x01?")
    sh.expect(r"debug +switch a flag on")
    sh.expect(r"undebug +switch a flag off")
    sh.expect_exact(PROMPT + "show --tty vty5")
    out = line_of(sh, "")
    check("debug routing/spf" in out, "the line kept after ? at its start ran", out)
    # After a whole command, <cr>.
    sh.send("show ?")
    sh.expect_exact("<cr>")
    sh.send("\x15exit\r")
    sh.expect(pexpect.EOF)


def test_tab_completes_by_position(s):
    sh = s.shell()
    sh.send("deb")
    sh.send("\t")
    sh.expect_exact("debug ")
    sh.send("routing/s\t")
    sh.expect_exact("routing/spf ")
    sh.send("--tt\t")
    sh.expect_exact("--tty ")
    sh.send("vty6")
    out = line_of(sh, "")
    check("debugctl:" not in out, "the completed line ran", out)
    out = line_of(sh, "show --tty vty6")
    check("debug routing/spf" in out, "the completed command set the flag", out)
    # A value after its option: the types.
    sh.send("debug x --type ui\t")
    sh.expect("uint32 +uint64")
    sh.send("\x15exit\r")
    sh.expect(pexpect.EOF)


def test_prefixes_and_history(s):
    sh = s.shell()
    out = line_of(sh, "deb routing/route --tt vty7")
    check("debugctl:" not in out, "prefixes of a command and an option", out)
    out = line_of(sh, "sh --tty vty7")
    check("debug routing/route" in out, "sh is show", out)
    out = line_of(sh, "sh deb")
    first = out
    check(re.search(r"routing_daemon\[\d+\] on .*\r\n  routing/route +on vty7", out) is not None,
          "sh deb is show debugging", out)
    out = line_of(sh, "s")
    check('ambiguous command "s": show, save, shell' in out, "an ambiguous prefix names them", out)
    # Earlier lines come back with the up arrow: two up is "sh deb" again.
    sh.send("\x1b[A")
    sh.expect_exact("s")
    sh.send("\x1b[A")
    sh.expect_exact("h deb")
    again = line_of(sh, "")
    check(again.split("\n", 1)[-1] == first.split("\n", 1)[-1], "the line from the history ran", again)
    sh.send("exit\r")
    sh.expect(pexpect.EOF)


def test_terminal_monitor_lines_arrive_while_a_command_is_typed(s):
    sh = s.shell()
    out = line_of(sh, "terminal monitor")
    check("terminal monitor of vty0 on" in out, "terminal monitor", out)
    line_of(sh, "debug routing/hello --tty vty0")
    sh.send("show --tty vt")
    stamped = r"\w{3} \d\d \d\d:\d\d:\d\d\.\d{3} routing_daemon\[\d+\]: hello: "
    for _ in range(3):
        sh.expect(stamped)
    # Below the lines, the prompt and the line being typed, drawn again.
    sh.expect_exact(PROMPT + "show --tty vt")
    # Monitor lines keep coming meanwhile: the output is looked for as such.
    sh.send("y0\r")
    sh.expect("\rterminal vty0\r\n  debug routing/hello\r\n")
    sh.send("terminal no monitor\r")
    sh.expect_exact("terminal monitor of vty0 off")
    sh.expect_exact(PROMPT)
    line_of(sh, "no debug routing/hello --tty vty0")
    # No more lines of the terminal once off.
    time.sleep(0.3)
    sh.send("\r")
    sh.expect_exact(PROMPT)
    try:
        sh.expect(r"routing_daemon\[\d+\]: hello: ", timeout=0.5)
        raise AssertionError("a line came after terminal no monitor")
    except pexpect.TIMEOUT:
        pass
    sh.send("exit\r")
    sh.expect(pexpect.EOF)


def test_exit_status_is_the_last_commands(s):
    sh = s.shell()
    out = line_of(sh, "undebug never/set --tty vty8")
    check("never/set is not set on terminal vty8" in out, "undebug of nothing fails", out)
    sh.send("exit\r")
    sh.expect(pexpect.EOF)
    sh.close()
    check(sh.exitstatus == 1, "the shell's status after a failed last command: %r" % sh.exitstatus)
    sh = s.shell()
    line_of(sh, "undebug never/set --tty vty8")
    line_of(sh, "show --tty vty8")
    sh.send("\x04")  # end of input
    sh.expect(pexpect.EOF)
    sh.close()
    check(sh.exitstatus == 0, "the shell's status after a good last command: %r" % sh.exitstatus)


def test_piped_input_in_every_mode(s):
    for args in ([], ["shell"]):
        r = s.debugctl(*args, stdin="debug routing/spf --tty vty9\nshow --tty vty9\n")
        check(r.returncode == 0 and "debug routing/spf" in r.stdout, "piped commands %r" % args,
              r.stdout + r.stderr)
        r = s.debugctl(*args, stdin="show\nundebug zz --tty vty9\n")
        check(r.returncode == 1 and "zz is not set on terminal vty9" in r.stderr,
              "piped: the status of the failed last command %r" % args, r.stdout + r.stderr)
        r = s.debugctl(*args, stdin="debug ?\nsh deb --tty vty9\nno debug routing/spf --tty vty9")
        check(r.returncode == 0 and "FLAG-PATH" in r.stdout, "piped ? and a last line without newline",
              r.stdout + r.stderr)
    r = s.debugctl("show", "--tty", "vty9")
    check("nothing set" in r.stdout, "the unterminated last line ran", r.stdout + r.stderr)


def test_bash_completion_script(s, script):
    def complete(line):
        words = line.split(" ")
        cmd = ('source "%s"; COMP_LINE=%s; COMP_POINT=${#COMP_LINE}; COMP_WORDS=(%s); '
               'COMP_CWORD=%d; _debugctl; printf "%%s\\n" "${COMPREPLY[@]}"'
               % (script, shlex_quote(line), " ".join(shlex_quote(w) for w in words), len(words) - 1))
        r = subprocess.run(["bash", "-c", cmd], env=s.env, capture_output=True, text=True, timeout=WAIT)
        return [w for w in r.stdout.split("\n") if w]
    got = complete("debugctl sh d")
    check(got == ["debugging"], "sh d: %r" % got)
    got = complete("debugctl debug routing/s")
    check(got == ["routing/spf"], "a flag name: %r" % got)
    got = complete("debugctl undebug x --ty")
    check(got == ["--type"], "an option: %r" % got)
    got = complete("debugctl ")
    check("debug" in got and "monitor" in got, "the commands: %r" % got)


def shlex_quote(s):
    return "'" + s.replace("'", "'\\''") + "'"


def main():
    bin_dir, script = sys.argv[1], sys.argv[2]
    s = Setup(bin_dir)
    failed = 0
    try:
        tests = [test_question_mark_helps_and_keeps_the_line, test_tab_completes_by_position,
                 test_prefixes_and_history, test_terminal_monitor_lines_arrive_while_a_command_is_typed,
                 test_exit_status_is_the_last_commands, test_piped_input_in_every_mode]
        for t in tests:
            try:
                t(s)
                print("ok", t.__name__)
            except Exception:
                failed += 1
                print("FAILED", t.__name__)
                traceback.print_exc()
        try:
            test_bash_completion_script(s, script)
            print("ok test_bash_completion_script")
        except Exception:
            failed += 1
            print("FAILED test_bash_completion_script")
            traceback.print_exc()
    finally:
        s.close()
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
