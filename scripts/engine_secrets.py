"""What a local engine and its relay nodes need to trust each other, for scripts/run.sh cluster and
the tests: a throwaway CA, the engine's certificate (for 127.0.0.1 and localhost), the nodes'
client certificate, and the passwords of the relay's user and of a second tenant's, each with
the bcrypt hash the engine's configuration holds. Made with Debian's openssl and Python's crypt
(libxcrypt's bcrypt) alone; nothing is fetched.

Private keys and passwords are written readable by their owner only, and never pass through a
command line.
"""

import os
import secrets
import subprocess
import tempfile
import warnings
from dataclasses import dataclass
from pathlib import Path

with warnings.catch_warnings():
    # Deprecated, not gone, in the Python of Debian 12: its bcrypt is libxcrypt's.
    warnings.simplefilter("ignore", DeprecationWarning)
    import crypt

# The local engine's user for the relay nodes, and another tenant of the same engine.
RELAY_USER, TENANT_USER = "relay", "tenant"
# A throwaway CA outlives any local run; an older set is made again (see `ensure`).
DAYS = 825
CURVE = "prime256v1"  # EC keys: made in milliseconds, where RSA keys take a good part of a second
LEAF_EXTENSIONS = {
    "server": "basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n"
              "extendedKeyUsage=serverAuth\nsubjectAltName={hosts}\n",
    "client": "basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n"
              "extendedKeyUsage=clientAuth\n",
}


@dataclass(frozen=True)
class Certificate:
    cert: Path
    key: Path


@dataclass(frozen=True)
class EngineSecrets:
    """The files of one set, in `directory`."""
    directory: Path

    @property
    def ca(self) -> Certificate:
        return Certificate(self.directory / "ca.pem", self.directory / "ca.key")

    @property
    def engine(self) -> Certificate:
        return Certificate(self.directory / "engine.pem", self.directory / "engine.key")

    @property
    def node(self) -> Certificate:
        return Certificate(self.directory / "node.pem", self.directory / "node.key")

    def password_file(self, user: str) -> Path:
        return self.directory / f"{user}.password"

    def password(self, user: str) -> str:
        return self.password_file(user).read_text(encoding="utf-8").strip()

    def password_hash(self, user: str, cost: int) -> str:
        """A bcrypt hash of the user's password, as nats-server takes it in `password:`. `cost` is
        bcrypt's (2^cost rounds): the engine checks it at every connect of a node."""
        salt = crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=1 << cost)
        return crypt.crypt(self.password(user), salt)

    def files(self) -> list[Path]:
        return [self.ca.cert, self.ca.key, self.engine.cert, self.engine.key, self.node.cert, self.node.key,
                self.password_file(RELAY_USER), self.password_file(TENANT_USER)]


def openssl(*args: str, cwd: Path):
    """Runs openssl with a umask that keeps what it writes (keys among it) to the owner."""
    done = subprocess.run(["openssl", *args], cwd=cwd, capture_output=True, text=True, timeout=60,
                          preexec_fn=lambda: os.umask(0o077))
    if done.returncode != 0:
        raise RuntimeError(f"openssl {args[0]} failed: {done.stderr.strip()}")


def make_ca(directory: Path, name: str) -> Certificate:
    """A self-signed CA: `name`.pem and `name`.key in `directory`."""
    directory = directory.resolve()
    directory.mkdir(parents=True, exist_ok=True)
    ca = Certificate(directory / f"{name}.pem", directory / f"{name}.key")
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", f"ec_paramgen_curve:{CURVE}", "-nodes",
            "-keyout", str(ca.key), "-out", str(ca.cert), "-days", str(DAYS), "-subj", f"/CN={name}",
            "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign",
            cwd=directory)
    return ca


def issue(ca: Certificate, directory: Path, name: str, kind: str, hosts: tuple[str, ...] = ()) -> Certificate:
    """A certificate signed by `ca` for a server (`hosts`: its addresses and names) or a client."""
    directory = directory.resolve()
    leaf = Certificate(directory / f"{name}.pem", directory / f"{name}.key")
    names = ",".join(f"IP:{h}" if h.replace(".", "").isdigit() else f"DNS:{h}" for h in hosts)
    with tempfile.TemporaryDirectory(dir=directory) as work:
        work = Path(work)
        (work / "ext.cnf").write_text("[leaf]\n" + LEAF_EXTENSIONS[kind].format(hosts=names), encoding="utf-8")
        openssl("req", "-new", "-newkey", "ec", "-pkeyopt", f"ec_paramgen_curve:{CURVE}", "-nodes",
                "-keyout", str(leaf.key), "-out", str(work / "req.csr"), "-subj", f"/CN={name}", cwd=work)
        openssl("x509", "-req", "-in", str(work / "req.csr"), "-CA", str(ca.cert), "-CAkey", str(ca.key),
                "-set_serial", "0x" + secrets.token_hex(16), "-days", str(DAYS), "-out", str(leaf.cert),
                "-extfile", str(work / "ext.cnf"), "-extensions", "leaf", cwd=work)
    return leaf


def write_private(path: Path, text: str):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w", encoding="utf-8") as f:
        f.write(text)


def make(directory: Path) -> EngineSecrets:
    """A fresh set in `directory`, replacing what is there."""
    directory = directory.resolve()
    directory.mkdir(parents=True, exist_ok=True)
    out = EngineSecrets(directory)
    ca = make_ca(directory, "ca")
    issue(ca, directory, "engine", "server", hosts=("127.0.0.1", "localhost"))
    issue(ca, directory, "node", "client")
    for user in (RELAY_USER, TENANT_USER):
        write_private(out.password_file(user), secrets.token_urlsafe(24) + "\n")
    return out


def ensure(directory: Path) -> EngineSecrets:
    """The set in `directory`, made again when a file is missing or a certificate ends within a day."""
    out = EngineSecrets(directory.resolve())
    certs = (out.ca.cert, out.engine.cert, out.node.cert)
    if all(p.exists() for p in out.files()) and all(
            subprocess.run(["openssl", "x509", "-checkend", "86400", "-noout", "-in", str(c)],
                           capture_output=True, timeout=30).returncode == 0 for c in certs):
        return out
    return make(directory)
