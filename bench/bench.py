"""Collection benchmark: rizede-cli run against a Scrapy spider and the bare limit.

Run through bench/run, which installs the packages and builds the programs first:

    bench/run [SIZE ...]          sizes in articles (1000, 5000, 10000); default 1000
    bench/run --article-kb 4 1000 100000   articles of about 4 KB instead of 20 KB
    bench/run --profile [--tools T] [SIZE]  one run of a tool (rizede) under perf
    bench/run --no-warm-up --runs 1 100000   no warm-up run first (sizes where a run is long)

Everything listens on 127.0.0.1 only: nginx (one worker, no access log, keep-alive) serving
the generated site, and a MariaDB started through the program's own launcher from a
temporary program folder on a free port. Both are stopped at the end.
"""
import argparse
import json
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
BUILD = os.environ.get("BENCH_BUILD_DIR", os.path.join(REPO, "build-bench"))
PROGRAM = os.path.join(BUILD, "Rizede")
CLI = os.path.join(PROGRAM, "rizede-cli")
BARE = os.path.join(BUILD, "bench-tools", "bare")
OUT = os.path.join(HERE, "out")
PY = "/usr/bin/python3"  # Debian's python, which has scrapy and pymysql
TOOLS = ["rizede", "rizede-sqlite", "scrapy", "scrapy-sqlite", "bare", "bare+db"]
# One job shared by N collectors (rizede-cli run --shared, each in a program folder of its own,
# all on the one MariaDB): "rizede-shared1" .. "rizede-shared3".
SHARED = {"rizede-shared%d" % n: n for n in (1, 2, 3)}
# The same on a three-node Galera cluster (scripts/galera-cluster.sh), collector i on node i:
# "rizede-galera1" .. "rizede-galera3".
GALERA = {"rizede-galera%d" % n: n for n in (1, 2, 3)}
# Tables in MariaDB by prefix; the -sqlite tools keep their rows in an SQLite file.
PREFIX = {"rizede": "bench_", "scrapy": "scrapy_", "bare": None, "bare+db": "bare_",
          "rizede-alt": "bench_", "rizede-sqlite": None, "scrapy-sqlite": None,
          "rizede-shared1": "bench_", "rizede-shared2": "bench_", "rizede-shared3": "bench_",
          "rizede-galera1": "bench_", "rizede-galera2": "bench_", "rizede-galera3": "bench_"}
SQLITE_TOOLS = ("rizede-sqlite", "scrapy-sqlite")
# Bytes of body text per article for the article sizes (make_fixture.py).
BODY_BYTES = {20: 17500, 4: 2300}
# A second rizede-cli (say, a build with a change to try), run as the tool "rizede-alt".
ALT_CLI = os.environ.get("BENCH_ALT_CLI", "")
CLK = os.sysconf("SC_CLK_TCK")


def log(*a):
    print(*a, file=sys.stderr, flush=True)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Bench:
    def __init__(self, work, runs, flush, article_kb):
        self.article_kb = article_kb
        self.flush = flush
        self.flush_setting = "?"
        self.work = work
        self.runs = runs
        self.warm_up = True
        self.prog = os.path.join(work, "prog")
        self.nginx_dir = os.path.join(work, "nginx")
        self.web_port = free_port()
        self.db_port = free_port()
        self.db_proc = None
        self.cluster = None  # [(client port, server pid)] of the Galera nodes, once started
        self.nginx_root = None
        self.child = None
        self.base = "http://127.0.0.1:%d" % self.web_port

    # ---- servers -------------------------------------------------------------------------
    def make_program_folder(self):
        os.makedirs(os.path.join(self.prog, "Mysql", "bin"), exist_ok=True)
        shutil.copy2(os.path.join(PROGRAM, "Mysql", "bin", "KiteSoft-mysql"),
                     os.path.join(self.prog, "Mysql", "bin"))
        if os.path.isdir(os.path.join(PROGRAM, "System")):
            shutil.copytree(os.path.join(PROGRAM, "System"), os.path.join(self.prog, "System"),
                            dirs_exist_ok=True)
        os.makedirs(os.path.join(self.prog, "Data", "Job"), exist_ok=True)
        os.makedirs(os.path.join(self.prog, "User"), exist_ok=True)
        with open(os.path.join(self.prog, "User", "Cfg.xml"), "w", encoding="utf-8-sig") as f:
            f.write('<?xml version="1.0" encoding="utf-8"?><Cfg>'
                    "<FixedPauseMs><![CDATA[0]]></FixedPauseMs></Cfg>")

    def write_job(self, lists):
        with open(os.path.join(HERE, "job.xml"), encoding="utf-8") as f:
            text = f.read()
        text = re.sub(r">\s+<", "><", text.strip())
        text = text.replace("@BASE@", self.base).replace("@LISTS@", str(lists))
        with open(os.path.join(self.prog, "Data", "Job", "bench.xml"), "w",
                  encoding="utf-8-sig") as f:
            f.write(text)

    def start_db(self):
        launcher = os.path.join(self.prog, "Mysql", "bin", "KiteSoft-mysql")
        self.db_proc = subprocess.Popen([launcher, "--port=%d" % self.db_port],
                                        stdin=subprocess.DEVNULL, start_new_session=True)
        deadline = time.time() + 180
        while time.time() < deadline:
            if self.db_proc.poll() is not None:
                raise RuntimeError("MariaDB ended; see %s/Mysql/run/launcher.log" % self.prog)
            if self.sql("SELECT 1", check=False) is not None:
                if self.flush is not None:
                    self.sql("SET GLOBAL innodb_flush_log_at_trx_commit=%d" % self.flush)
                self.flush_setting = self.sql("SELECT @@innodb_flush_log_at_trx_commit").strip()
                return
            time.sleep(0.3)
        raise RuntimeError("MariaDB did not answer within 180 s")

    def stop_db(self):
        if self.db_proc and self.db_proc.poll() is None:
            self.db_proc.terminate()
            try:
                self.db_proc.wait(60)
            except subprocess.TimeoutExpired:
                self.db_proc.kill()
                self.db_proc.wait()
        self.db_proc = None

    def start_cluster(self):
        if self.cluster:
            return
        folder = os.path.join(self.work, "cluster")
        log("starting a three-node Galera cluster ...")
        out = subprocess.run(["bash", os.path.join(REPO, "scripts", "galera-cluster.sh"), "start",
                              folder, os.path.join(PROGRAM, "Mysql", "bin", "KiteSoft-mysql")],
                             capture_output=True, text=True)
        nodes = [line.split() for line in out.stdout.splitlines() if line.startswith("node")]
        if out.returncode != 0 or len(nodes) != 3:
            raise RuntimeError("the cluster did not start: %s%s" % (out.stdout, out.stderr))
        self.cluster = [(int(port), int(pid)) for _, port, pid in nodes]

    def stop_cluster(self):
        if self.cluster:
            subprocess.run(["bash", os.path.join(REPO, "scripts", "galera-cluster.sh"), "stop",
                            os.path.join(self.work, "cluster")])
            self.cluster = None

    @staticmethod
    def pid_cpu(pid):
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / CLK

    def db_cpu(self, galera=False):
        if galera:
            return sum(self.pid_cpu(pid) for _, pid in self.cluster)
        return self.pid_cpu(self.db_proc.pid)

    def sql(self, statement, check=True, port=None):
        r = subprocess.run(["mariadb", "-h127.0.0.1", "-P%d" % (port or self.db_port), "-uroot",
                            "--default-character-set=utf8mb4", "-N", "-B", "kitesoft", "-e",
                            statement], capture_output=True, text=True)
        if r.returncode != 0:
            if check:
                raise RuntimeError("SQL failed: %s\n%s" % (statement, r.stderr))
            return None
        return r.stdout

    def start_nginx(self, root):
        if self.nginx_root == root:
            return
        self.stop_nginx()
        subprocess.run(["bash", os.path.join(HERE, "nginx.sh"), "start", self.nginx_dir, root,
                        str(self.web_port)], check=True)
        self.nginx_root = root

    def stop_nginx(self):
        if self.nginx_root:
            subprocess.run(["bash", os.path.join(HERE, "nginx.sh"), "stop", self.nginx_dir])
            self.nginx_root = None

    def requests_served(self):
        """(connections accepted, requests served) so far, from nginx's status counters."""
        out = subprocess.run(["curl", "-fs", "http://127.0.0.1:%d/nginx_status" % self.web_port],
                             capture_output=True, text=True).stdout
        accepts, _, requests = out.splitlines()[2].split()
        return int(accepts), int(requests)

    def statements(self, galera=False):
        """Client round trips the server (every node) has answered: statements plus pings and
        the like."""
        ports = [p for p, _ in self.cluster] if galera else [self.db_port]
        n = 0
        for port in ports:
            out = self.sql("SHOW GLOBAL STATUS WHERE Variable_name IN "
                           "('Questions', 'Com_admin_commands')", port=port)
            n += sum(int(line.split()[1]) for line in out.splitlines())
        return n

    def conflicts(self):
        """Certification conflicts and transactions aborted for another node's, all nodes."""
        n = 0
        for port, _ in self.cluster:
            out = self.sql("SHOW GLOBAL STATUS WHERE Variable_name IN "
                           "('wsrep_local_cert_failures', 'wsrep_local_bf_aborts')", port=port)
            n += sum(int(line.split()[1]) for line in out.splitlines())
        return n

    def statement_overhead(self):
        """What one statements() call adds to the counters itself."""
        a = self.statements()
        return self.statements() - a

    def cleanup(self):
        if self.child and self.child.poll() is None:
            self.child.kill()
            self.child.wait()
        self.stop_nginx()
        self.stop_cluster()
        self.stop_db()

    # ---- one run -------------------------------------------------------------------------
    def fresh_tables(self, prefix, create, port=None):
        self.sql("DROP TABLE IF EXISTS {0}Content, {0}PageUrl, {0}DownloadFile".format(prefix),
                 port=port)
        if not create:
            return  # rizede-cli creates its own tables
        p = prefix
        self.sql(
            "CREATE TABLE {0}DownloadFile(ID int(11) NOT NULL auto_increment,DownloadUrl TEXT, "
            "PageUrl TEXT, SaveUrl TEXT, ReplaceUrl TEXT,State tinyint(1) default 0,"
            "Upload tinyint(1) default 0,labelId TEXT,PRIMARY KEY(ID)) "
            "CHARSET=utf8 COLLATE=utf8_unicode_ci;"
            "CREATE TABLE {0}PageUrl(ID int(11) NOT NULL auto_increment,url VARCHAR(250),"
            "PRIMARY KEY(ID)) CHARSET=utf8 COLLATE=utf8_unicode_ci;"
            "CREATE UNIQUE INDEX PersonIndex ON {0}pageurl(url);"
            "CREATE TABLE {0}Content (ID int(11) NOT NULL auto_increment,"
            "`已采` tinyint(1) default 0,`已原创` tinyint(1) default 0,`已发` tinyint(1) default 0,"
            "`标题` TEXT,`内容` TEXT, PageUrl TEXT,PRIMARY KEY(ID)) "
            "CHARSET=utf8 COLLATE=utf8_unicode_ci;".format(p))

    def sqlite_file(self, tool):
        if tool == "rizede-sqlite":
            return os.path.join(self.prog, "DB", "bench", "Default.mdb")
        return os.path.join(self.work, "scrapy-items.db")

    def fresh_file(self, tool):
        for suffix in ("", "-wal", "-shm", "-journal"):
            path = self.sqlite_file(tool) + suffix
            if os.path.exists(path):
                os.remove(path)

    def command(self, tool, lists):
        if tool in ("rizede", "rizede-alt"):
            return [CLI if tool == "rizede" else ALT_CLI, "--root", self.prog, "run", "bench",
                    "--port", str(self.db_port)]
        if tool == "rizede-sqlite":
            return [CLI, "--root", self.prog, "run", "bench", "--engine", "ACCESS"]
        if tool == "scrapy-sqlite":
            return [PY, os.path.join(HERE, "scrapy_bench.py"), self.base, str(lists), "--sqlite",
                    self.sqlite_file(tool)]
        if tool == "scrapy":
            return [PY, os.path.join(HERE, "scrapy_bench.py"), self.base, str(lists),
                    str(self.db_port), PREFIX[tool]]
        if tool == "bare":
            return [BARE, self.base, str(lists)]
        return [BARE, self.base, str(lists), "--db", str(self.db_port), PREFIX[tool]]

    def stored_rows(self, tool, prefix, port=None):
        """(address, title, body length in characters, collected flag) of every row."""
        if prefix:
            # On a cluster node: after everything the others committed is applied here.
            wait = "SET SESSION wsrep_sync_wait=1; " if port else ""
            out = self.sql(wait + "SELECT PageUrl, `标题`, CHAR_LENGTH(`内容`), `已采` FROM "
                           "%sContent" % prefix, port=port)
            return [line.split("\t") for line in out.splitlines()]
        import sqlite3
        conn = sqlite3.connect(self.sqlite_file(tool))
        try:
            return [tuple(str(v) for v in row) for row in conn.execute(
                "SELECT PageUrl, `标题`, length(`内容`), `已采` FROM Content")]
        finally:
            conn.close()

    def check_rows(self, tool, prefix, expected, port=None):
        got = {}
        collected = 0
        for url, title, length, flag in self.stored_rows(tool, prefix, port):
            got[url[len(self.base):]] = (title, length)
            collected += flag == "1"
        problems = []
        if collected != len(expected) or len(got) != len(expected):
            problems.append("rows %d (collected %d), expected %d" %
                            (len(got), collected, len(expected)))
        missing = sum(1 for path, (title, _) in expected.items()
                      if got.get(path, ("",))[0] != title)
        if missing:
            problems.append("%d titles missing or wrong" % missing)
        bodies = sum(1 for path, (_, length) in expected.items()
                     if got.get(path, ("", ""))[1] != str(length))
        return problems, bodies

    def shared_folder(self, i):
        """A program folder of collector i, with the job and settings of the main one."""
        folder = os.path.join(self.work, "prog-shared%d" % i)
        if not os.path.isdir(folder):
            for sub in ("System", "Data", "User"):
                if os.path.isdir(os.path.join(self.prog, sub)):
                    shutil.copytree(os.path.join(self.prog, sub), os.path.join(folder, sub))
        return folder

    def run_shared(self, tool, lists, expected, logname):
        """N collectors started together on the one job; pages/s over the wall time of all,
        CPU summed over them."""
        galera = tool in GALERA
        n = GALERA[tool] if galera else SHARED[tool]
        if galera:
            self.start_cluster()
        ports = [p for p, _ in self.cluster] if galera else [self.db_port] * 3
        self.fresh_tables(PREFIX[tool], create=False, port=ports[0])
        for table in ("rizede_lease", "rizede_member", "rizede_page"):
            self.sql("DELETE FROM %s WHERE job='bench'" % table, check=False, port=ports[0])
        before_conn, before_req = self.requests_served()
        before_db = self.db_cpu(galera)
        before_sql = self.statements(galera)
        before_conflicts = self.conflicts() if galera else 0
        outs, children = [], []
        t0 = time.monotonic()
        for i in range(n):
            out = open("%s.%d" % (logname, i), "w")
            outs.append(out)
            folder = self.shared_folder(i) if i else self.prog
            if i:  # the job as the main folder has it now
                shutil.copy2(os.path.join(self.prog, "Data", "Job", "bench.xml"),
                             os.path.join(folder, "Data", "Job", "bench.xml"))
            children.append(subprocess.Popen(
                [CLI, "--root", folder, "run", "bench", "--port", str(ports[i]), "--shared",
                 "--instance", "collector-%d" % (i + 1)],
                stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL))
        cpu, problems, shares = 0.0, [], []
        for c in children:
            _, status, ru = os.wait4(c.pid, 0)
            cpu += ru.ru_utime + ru.ru_stime
            if os.waitstatus_to_exitcode(status) != 0:
                problems.append("exit code %d" % os.waitstatus_to_exitcode(status))
        wall = time.monotonic() - t0
        for i, out in enumerate(outs):
            out.close()
            with open("%s.%d" % (logname, i), encoding="utf-8", errors="replace") as f:
                shares.append(f.read().count("采内容--成功采集内容"))
        db_cpu = self.db_cpu(galera) - before_db
        after_conn, after_req = self.requests_served()
        fetches = after_req - before_req - 1
        stmts = self.statements(galera) - before_sql - self.overhead * len(set(ports))
        conflicts = self.conflicts() - before_conflicts if galera else 0
        # The collectors split the list pages; each list page and article is fetched once.
        pages = lists + len(expected)
        if fetches != pages:
            problems.append("fetches %d, expected %d" % (fetches, pages))
        p, bodies = self.check_rows(tool, PREFIX[tool], expected, ports[-1] if galera else None)
        problems += p
        if min(shares) == 0:
            problems.append("a collector did no share: %s" % shares)
        return {"tool": tool, "pages": pages, "wall": wall, "pps": pages / wall,
                "cpu_1k": cpu * 1000 / pages, "db_1k": db_cpu * 1000 / pages, "rss_mib": 0.0,
                "ok": not problems, "problems": problems, "body_mismatches": bodies,
                "load": os.getloadavg()[0], "http_connections": after_conn - before_conn - 1,
                "statements_per_article": stmts / len(expected), "shares": shares,
                "conflicts": conflicts}

    def run_one(self, tool, lists, expected, logname):
        if tool in SHARED or tool in GALERA:
            return self.run_shared(tool, lists, expected, logname)
        prefix = PREFIX[tool]
        stores = prefix or tool in SQLITE_TOOLS
        if prefix:
            self.fresh_tables(prefix, create=not tool.startswith("rizede"))
        if tool in SQLITE_TOOLS:
            self.fresh_file(tool)
        before_conn, before_req = self.requests_served()
        before_db = self.db_cpu()
        before_sql = self.statements()
        # Peak RSS comes from GNU time: a process's ru_maxrss also counts the memory of what it
        # was before exec, and a child forked from this script starts as a copy of it.
        rss_file = logname + ".rss"
        with open(logname, "w") as out:
            t0 = time.monotonic()
            self.child = subprocess.Popen(["/usr/bin/time", "-f", "%M", "-o", rss_file, "--"] +
                                          self.command(tool, lists), stdout=out,
                                          stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
            _, status, ru = os.wait4(self.child.pid, 0)
            wall = time.monotonic() - t0
            self.child.returncode = os.waitstatus_to_exitcode(status)
        with open(rss_file) as f:
            rss_kib = int(f.read().split()[-1])
        # Rizede's last statements may still be in the server; let them land before counting.
        db_cpu = self.db_cpu() - before_db
        after_conn, after_req = self.requests_served()
        fetches = after_req - before_req - 1  # less our own status request
        conns = after_conn - before_conn - 1
        stmts = self.statements() - before_sql - self.overhead
        pages = lists + len(expected)
        problems = []
        if self.child.returncode != 0:
            problems.append("exit code %d" % self.child.returncode)
        if fetches != pages:
            problems.append("fetches %d, expected %d" % (fetches, pages))
        bodies = 0
        if stores:
            p, bodies = self.check_rows(tool, prefix, expected)
            problems += p
        else:
            with open(logname) as f:
                m = re.search(r"articles=(\d+) titles=(\d+)", f.read())
            if not m or int(m.group(2)) != len(expected):
                problems.append("titles: %s" % (m.group(0) if m else "no summary"))
        cpu = ru.ru_utime + ru.ru_stime
        return {"tool": tool, "pages": pages, "wall": wall, "pps": pages / wall,
                "cpu_1k": cpu * 1000 / pages, "db_1k": (db_cpu if prefix else 0) * 1000 / pages,
                "rss_mib": rss_kib / 1024, "ok": not problems, "problems": problems,
                "body_mismatches": bodies, "load": os.getloadavg()[0],
                "http_connections": conns, "statements_per_article":
                    (stmts if prefix else 0) / len(expected)}

    # ---- a size --------------------------------------------------------------------------
    def fixture(self, size):
        root = os.path.join(OUT, "site-%d%s" % (size, size_tag(self.article_kb)))
        if not os.path.exists(os.path.join(root, "counts")):
            log("generating the %d-article site (%d KB articles) ..." % (size, self.article_kb))
            shutil.rmtree(root, ignore_errors=True)
            subprocess.run([PY, os.path.join(HERE, "make_fixture.py"), root, str(size), "20",
                            str(BODY_BYTES[self.article_kb])], check=True)
        with open(os.path.join(root, "counts")) as f:
            lists, total = map(int, f.read().split())
        expected = {}
        with open(os.path.join(root, "expected.tsv"), encoding="utf-8") as f:
            for line in f:
                path, title, length = line.rstrip("\n").split("\t")
                expected[path] = (title, int(length))
        return root, lists, expected

    def ceiling(self, size):
        r = subprocess.run(["wrk", "-t1", "-c16", "-d5s", "-s",
                            os.path.join(HERE, "wrk_rotate.lua"), self.base, "--", str(size)],
                           capture_output=True, text=True)
        m = re.search(r"Requests/sec:\s+([\d.]+)", r.stdout)
        return float(m.group(1)) if m else 0.0

    def size(self, size, tools):
        root, lists, expected = self.fixture(size)
        self.overhead = self.statement_overhead()
        self.start_nginx(root)
        self.write_job(lists)
        result = {"size": size, "article_kb": self.article_kb, "lists": lists,
                  "runs": {t: [] for t in tools},
                  "ceiling": self.ceiling(size), "load_before": os.getloadavg()}
        log("size %d: %d lists, %d articles; nginx ceiling %.0f req/s; load %.2f" %
            (size, lists, len(expected), result["ceiling"], os.getloadavg()[0]))
        for i in range(0 if self.warm_up else 1, self.runs + 1):
            for tool in tools:
                r = self.run_one(tool, lists, expected,
                                 os.path.join(self.work, "%s-%d-%d.log" % (tool, size, i)))
                tag = "warm-up" if i == 0 else "run %d" % i
                log("  %-13s %-7s %7.0f pages/s  cpu %.3f s/1k  db %.3f s/1k  rss %5.1f MiB  "
                    "conns %d  db round trips/article %.2f%s%s  %s" %
                    (tool, tag, r["pps"], r["cpu_1k"], r["db_1k"], r["rss_mib"],
                     r["http_connections"], r["statements_per_article"],
                     "  shares %s" % r["shares"] if "shares" in r else "",
                     "  cluster conflicts %d" % r["conflicts"] if r.get("conflicts") else "",
                     "ok" if r["ok"] else "FAILED: " + "; ".join(r["problems"])))
                if i > 0:
                    result["runs"][tool].append(r)
        result["load_after"] = os.getloadavg()
        return result

    def profile(self, size, tool):
        root, lists, expected = self.fixture(size)
        self.start_nginx(root)
        self.write_job(lists)
        if PREFIX[tool]:
            self.fresh_tables(PREFIX[tool], create=False)
        if tool in SQLITE_TOOLS:
            self.fresh_file(tool)
        data = os.path.join(OUT, "perf-%d.data" % size)
        subprocess.run(["perf", "record", "-F", "4999", "--call-graph", "dwarf,16384", "-o", data, "--"] +
                       self.command(tool, lists), stdout=subprocess.DEVNULL, check=True)
        report = subprocess.run(["perf", "report", "-i", data, "--stdio", "--no-children",
                                 "--percent-limit", "0.7", "-g", "none", "--sort", "dso,symbol"],
                                capture_output=True, text=True).stdout
        path = os.path.join(OUT, "profile-%s-%d.txt" % (tool, size))
        with open(path, "w") as f:
            f.write(report)
        print(report)
        log("profile written to %s" % path)


def medians(runs):
    ok = [r for r in runs if r["ok"]]
    if not ok:
        return None
    m = {k: statistics.median(r[k] for r in ok) for k in ("pps", "cpu_1k", "db_1k", "rss_mib")}
    m["n"] = len(ok)
    m["of"] = len(runs)
    return m


def size_tag(article_kb):
    return "" if article_kb == 20 else "-%dk" % article_kb


def ratio_line(label, a, b):
    """a against b: pages/s, CPU with the database, peak RSS."""
    return ("%s: pages/s %.1f×, CPU (with MariaDB) %.2f, RSS %.2f" %
            (label, a["pps"] / b["pps"], (a["cpu_1k"] + a["db_1k"]) / (b["cpu_1k"] + b["db_1k"]),
             a["rss_mib"] / b["rss_mib"]))


def table(results, tag):
    lines = ["| articles | tool | runs ok | pages/s | tool CPU-s / 1k pages | MariaDB CPU-s / 1k "
             "pages | total CPU-s / 1k | peak RSS MiB |",
             "|---|---|---|---|---|---|---|---|"]
    for res in results:
        for tool, runs in res["runs"].items():
            m = medians(runs)
            if not m:
                lines.append("| %d | %s | 0/%d | – | – | – | – | – |" % (res["size"], tool, len(runs)))
                continue
            lines.append("| %d | %s | %d/%d | %.0f | %.3f | %.3f | %.3f | %.1f |" %
                         (res["size"], tool, m["n"], m["of"], m["pps"], m["cpu_1k"], m["db_1k"],
                          m["cpu_1k"] + m["db_1k"], m["rss_mib"]))
    lines.append("")
    for res in results:
        med = {t: medians(r) for t, r in res["runs"].items()}
        parts = ["%d articles of %d KB: nginx ceiling %.0f req/s, load %.1f before, %.1f after" %
                 (res["size"], res.get("article_kb", 20), res["ceiling"], res["load_before"][0],
                  res["load_after"][0])]
        for a, b in (("rizede", "scrapy-sqlite"), ("rizede", "scrapy"), ("rizede", "bare+db"),
                     ("rizede-sqlite", "rizede"), ("rizede-sqlite", "scrapy-sqlite")):
            if med.get(a) and med.get(b):
                parts.append(ratio_line("%s/%s" % (a, b), med[a], med[b]))
        lines.append("- " + "; ".join(parts))
    for growth in growth_lines(tag):
        lines.append("- " + growth)
    return "\n".join(lines)


def growth_lines(tag):
    """CPU per 1,000 pages (tool + MariaDB) and peak RSS at the largest size against 1,000
    articles, from the saved results of each article size."""
    lines = []
    for kb in (20, 4):
        saved = {}
        for size in (1000, 10000, 100000):
            path = os.path.join(OUT, "results-%d%s%s.json" % (size, size_tag(kb), tag))
            if os.path.exists(path):
                with open(path) as f:
                    saved[size] = json.load(f)
        if 1000 not in saved or len(saved) < 2:
            continue
        top = max(saved)
        parts = []
        for tool in TOOLS + ["rizede-alt"]:
            a = medians(saved[1000]["runs"].get(tool, []))
            b = medians(saved[top]["runs"].get(tool, []))
            if a and b:
                ca, cb = a["cpu_1k"] + a["db_1k"], b["cpu_1k"] + b["db_1k"]
                parts.append("%s CPU %+.0f%%, RSS %.1f -> %.1f MiB" %
                             (tool, (cb / ca - 1) * 100, a["rss_mib"], b["rss_mib"]))
        if parts:
            lines.append("from 1k to %dk articles of %d KB: %s" % (top // 1000, kb, ", ".join(parts)))
    return lines


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("sizes", nargs="*", type=int)
    ap.add_argument("--work", help="work folder (made when missing; removed at the end)")
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--no-warm-up", action="store_true",
                    help="no warm-up run first (for sizes where one run takes many minutes)")
    ap.add_argument("--tools", default=",".join(TOOLS))
    ap.add_argument("--profile", action="store_true")
    ap.add_argument("--article-kb", type=int, choices=sorted(BODY_BYTES), default=20,
                    help="article size: 20 KB (default) or 4 KB")
    ap.add_argument("--flush", type=int, choices=(0, 1, 2),
                    help="innodb_flush_log_at_trx_commit for the run (the launcher's is 2)")
    args = ap.parse_args()
    sizes = args.sizes or [1000]
    tools = args.tools.split(",")
    work = args.work or tempfile.mkdtemp(prefix="rizede-bench-")
    os.makedirs(work, exist_ok=True)
    os.makedirs(OUT, exist_ok=True)
    bench = Bench(work, args.runs, args.flush, args.article_kb)
    bench.warm_up = not args.no_warm_up
    tag = "" if args.flush is None else "-flush%d" % args.flush

    def stop(signum, _frame):
        raise SystemExit(128 + signum)

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    try:
        bench.make_program_folder()
        bench.start_db()
        if args.profile:
            bench.profile(sizes[0], tools[0] if args.tools != ",".join(TOOLS) else "rizede")
            return 0
        results = []
        for size in sizes:
            res = bench.size(size, tools)
            results.append(res)
            with open(os.path.join(OUT, "results-%d%s%s.json" % (size, size_tag(args.article_kb),
                                                                   tag)), "w") as f:
                json.dump(res, f, indent=1)
        text = table(results, tag)
        print("\n%s, %d cores, %s, innodb_flush_log_at_trx_commit %s\n" %
              (time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()), os.cpu_count(),
               os.uname().release,
               bench.flush_setting + (" (launcher)" if args.flush is None else "")))
        print(text)
        with open(os.path.join(OUT, "table%s%s.md" % (size_tag(args.article_kb), tag)), "w") as f:
            f.write(text + "\n")
        return 0
    finally:
        bench.cleanup()
        if not os.environ.get("BENCH_KEEP"):
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
