#!/usr/bin/env python3
"""The README's command blocks, pasted into an interactive shell as they stand.

Every fenced block of the README carries its kind: ```sh (commands, run
here), ```c (a program, saved under the file name the text before it gives
in backticks), ```text (transcripts and listings, not run). A block without
a kind fails the test, so that a new block is never silently skipped.

The commands run line by line in `bash -i` on a pseudo-terminal, from a
directory that looks like the source tree (its entries linked, build/ the
build directory under test), with a private HOME, TMPDIR and
XDG_RUNTIME_DIR. Every line must end with status 0. A line whose comment
says "^C ends it" is interrupted once it printed a line; a line whose
comment says "interactive" gets a command and "exit" typed into it. The two
commands of the first block (scripts/demo, scripts/test) are not re-run
here: the suite itself is what scripts/test runs.

usage: readme_test.py README SOURCE_DIR BUILD_DIR
"""

import os
import re
import shutil
import signal
import sys
import tempfile

import pexpect

PROMPT = "README-PROMPT> "
LINE_TIMEOUT = 20  # seconds for one pasted line
NOT_RERUN = ("scripts/demo", "scripts/test")


def blocks(text):
    """(kind, body, text before the block) for every fenced block."""
    out = []
    pos = 0
    pattern = re.compile(r"^```(\S*)\n(.*?)^```\s*$", re.S | re.M)
    for m in pattern.finditer(text):
        out.append((m.group(1), m.group(2), text[pos:m.start()]))
        pos = m.end()
    return out


def logical_lines(body):
    """Lines with their backslash continuations joined; blank lines dropped."""
    lines, cur = [], ""
    for raw in body.splitlines():
        if raw.endswith("\\"):
            cur += raw[:-1] + " "
            continue
        cur += raw
        if cur.strip() and not cur.strip().startswith("#"):
            lines.append(cur)
        cur = ""
    if cur.strip():
        lines.append(cur)
    return lines


class Failed(Exception):
    pass


class Session:
    def __init__(self, cwd, env):
        self.transcript = []
        self.sh = pexpect.spawn("bash", ["--norc", "--noprofile", "-i"], cwd=cwd, env=env,
                                encoding="utf-8", codec_errors="replace", timeout=LINE_TIMEOUT,
                                dimensions=(50, 200))
        self.sh.delaybeforesend = None
        # Quoted apart, so that the echo of this line is no prompt.
        self.sh.sendline("PS1='README''-PROMPT> '; PS2=''; bind 'set enable-bracketed-paste off' 2>/dev/null")
        self.prompt()
        self.pids = []

    def prompt(self):
        self.sh.expect_exact(PROMPT)
        self.transcript.append(self.sh.before)
        return self.sh.before

    def status(self):
        self.sh.sendline('echo "rc=$?"')
        out = self.prompt()
        m = re.search(r"rc=(\d+)", out)
        return int(m.group(1)) if m else -1

    def run(self, line):
        """Pastes one line; its output."""
        self.sh.sendline(line)
        comment = line.split("#", 1)[1] if "#" in line else ""
        seen = ""
        if "^C ends it" in comment:
            # Lines of a monitor look like "process[pid]: text". What the
            # wait consumed (the first line's sender) belongs to the output.
            self.sh.expect(r"\w\[\d+\]: ", timeout=10)
            seen = self.sh.before + self.sh.after
            self.sh.sendcontrol("c")
        elif "interactive" in comment:
            self.sh.expect_exact("debugctl> ", timeout=10)
            self.sh.sendline("show")
            self.sh.expect_exact("debugctl> ", timeout=10)
            self.sh.sendline("exit")
        out = seen + self.prompt()
        rc = self.status()
        if rc != 0:
            raise Failed("line %r ended with status %d:\n%s" % (line, rc, out))
        if line.rstrip().endswith("&"):
            self.sh.sendline("jobs -p")
            self.pids += [int(p) for p in re.findall(r"^(\d+)\s*$", self.prompt(), re.M)]
        return out

    def value(self, expr):
        self.sh.sendline('printf "VALUE<%%s>\\n" "%s"' % expr)
        m = re.search(r"^VALUE<(.*)>\s*$", self.prompt(), re.M)
        return m.group(1) if m else None

    def close(self):
        for pid in self.pids:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self.sh.close(force=True)


def main():
    readme, source, build = sys.argv[1], os.path.abspath(sys.argv[2]), os.path.abspath(sys.argv[3])
    text = open(readme, encoding="utf-8").read()
    work = tempfile.mkdtemp(prefix="readme_test_")
    session = None
    try:
        tree = os.path.join(work, "tree")
        os.mkdir(tree)
        for entry in os.listdir(source):
            if entry.startswith("build") or entry.startswith("."):
                continue
            os.symlink(os.path.join(source, entry), os.path.join(tree, entry))
        os.symlink(os.path.abspath(build), os.path.join(tree, "build"))
        for sub in ("home", "tmp", "xdg"):
            os.mkdir(os.path.join(work, sub), 0o700)

        env = {k: v for k, v in os.environ.items()
               if k not in ("SYSDB_URL", "PLATFORM_RUNTIME_DIR", "DEBUG_TTY", "PLATFORM_LOG",
                            "PLATFORM_TTY_DIR", "PLATFORM_TTY_STDOUT", "SYSMGR_JOB_ID",
                            "SYSMGR_RESPAWN_COUNT", "HISTFILE")}
        env.update(HOME=os.path.join(work, "home"), TMPDIR=os.path.join(work, "tmp"),
                   XDG_RUNTIME_DIR=os.path.join(work, "xdg"), TERM="dumb")

        found = blocks(text)
        unmarked = [b for b in found if b[0] == ""]
        if unmarked:
            raise Failed("README blocks without a kind (sh, c or text):\n" +
                         "\n".join(b[1][:60] for b in unmarked))
        unknown = [b[0] for b in found if b[0] not in ("sh", "c", "text")]
        if unknown:
            raise Failed("README blocks of unknown kinds: %s" % unknown)

        session = Session(tree, env)
        outputs = []
        ran = 0
        for kind, body, before in found:
            if kind == "c":
                names = re.findall(r"`([\w.-]+\.c)`", before.strip().splitlines()[-1])
                if not names:
                    raise Failed("a c block without a file name before it:\n" + body[:200])
                with open(os.path.join(tree, names[-1]), "w", encoding="utf-8") as f:
                    f.write(body)
            elif kind == "sh":
                for line in logical_lines(body):
                    if line.startswith(NOT_RERUN):
                        cmd = line.split()[0]
                        if not os.access(os.path.join(source, cmd), os.X_OK):
                            raise Failed("%s is not an executable of the tree" % cmd)
                        continue
                    outputs.append((line, session.run(line)))
                    ran += 1
        if ran == 0:
            raise Failed("no command of the README ran")

        everything = "\n".join(o for _, o in outputs)
        checks = [
            # The operator's session reached the processes and came back.
            ("a monitor line of routing_daemon", re.search(r"routing_daemon\[\d+\]: hello: ", everything)),
            ("show lists the setting", "debug routing/hello" in everything),
            ("show lists the condition", "condition interface 0A000002" in everything),
            ("undebug all removed the setting", re.search(r"removed \d+ settings? of terminal vty0", everything)),
        ]
        runtime = session.value("$PLATFORM_RUNTIME_DIR")
        url = session.value("$SYSDB_URL")
        checks.append(("the store lies in the runtime directory (%s, %s)" % (url, runtime),
                       runtime and url and url.startswith("sqlite:" + runtime + "/")))
        bad = [what for what, ok in checks if not ok]
        if bad:
            raise Failed("missing: " + "; ".join(bad))
        print("README: %d command lines ran" % ran)
        return 0
    except (Failed, pexpect.ExceptionPexpect) as e:
        print("README test failed: %s" % e, file=sys.stderr)
        if session is not None:
            print("---- transcript ----\n" + "".join(session.transcript) + str(session.sh.before),
                  file=sys.stderr)
        return 1
    finally:
        if session is not None:
            session.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
