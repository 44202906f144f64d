"""A TLS front end for the development service, for the end-to-end scenarios that need https:
certificates from a test authority made for the run, nginx terminating TLS on this namespace's
loopback in front of the service, and the service's name and the test authority known only inside
a private network and mount namespace.

    if not tls_front.in_private_namespace():
        sys.exit(tls_front.rerun_in_private_namespace(__file__))
    make_certificates(folder); private_names_and_trust(folder)
    nginx = start_nginx(folder, service_port, {"trusted": 8443})
    ... CORVANE_API_BASE=https://api.skyloom.test:8443 ...
    nginx.terminate(); remove_trust()
"""
import os
import re
import subprocess
import sys
import time

from harness import Failure

NAME = "api.skyloom.test"
OTHER_NAME = "other.skyloom.test"
CA_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"
MARKER = "SKYLOOM_TLS_NAMESPACE"


def in_private_namespace():
    return os.environ.get(MARKER) == "1"


def rerun_in_private_namespace(script):
    """Runs `script` again, with this process's arguments, in a network and mount namespace of its
    own with its loopback up; returns its exit status."""
    env = dict(os.environ, **{MARKER: "1"})
    return subprocess.run(["unshare", "-n", "-m", "--propagation", "private", "sh", "-c",
                           'ip link set lo up && exec "$@"', "sh", sys.executable,
                           os.path.abspath(script), *sys.argv[1:]], env=env).returncode


def run(*command, cwd=None):
    subprocess.run(command, cwd=cwd, check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.PIPE)


def make_certificates(folder):
    """A test authority, an unrelated one, and four server certificates."""
    ca_conf = os.path.join(folder, "ca.conf")
    with open(ca_conf, "w") as f:
        f.write(f"""[ca]
default_ca = test
[test]
dir = {folder}
database = {folder}/index.txt
new_certs_dir = {folder}
serial = {folder}/serial
default_md = sha256
policy = anything
copy_extensions = copy
unique_subject = no
[anything]
commonName = supplied
""")
    open(os.path.join(folder, "index.txt"), "w").close()
    with open(os.path.join(folder, "serial"), "w") as f:
        f.write("1000\n")

    def authority(name):
        run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
            "-subj", f"/CN=Skyloom {name} test authority", "-keyout", f"{name}.key",
            "-out", f"{name}.pem", "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=folder)

    def server(name, host, ca, dates):
        run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", f"/CN={host}",
            "-keyout", f"{name}.key", "-out", f"{name}.csr",
            "-addext", f"subjectAltName=DNS:{host}", cwd=folder)
        run("openssl", "ca", "-batch", "-config", ca_conf, "-cert", f"{ca}.pem",
            "-keyfile", f"{ca}.key", "-in", f"{name}.csr", "-out", f"{name}.pem", *dates,
            cwd=folder)

    authority("ca")
    authority("rogue")
    soon = ["-days", "2"]
    server("trusted", NAME, "ca", soon)
    server("untrusted", NAME, "rogue", soon)
    server("expired", NAME, "ca", ["-startdate", "20200101000000Z", "-enddate", "20200201000000Z"])
    server("wrong_name", OTHER_NAME, "ca", soon)


def private_names_and_trust(folder):
    """This namespace's /etc/hosts names the service; its CA bundle trusts the test authority."""
    hosts = os.path.join(folder, "hosts")
    with open("/etc/hosts") as original, open(hosts, "w") as f:
        f.write(original.read() + f"\n127.0.0.1 {NAME} {OTHER_NAME}\n")
    bundle = os.path.join(folder, "ca-bundle.crt")
    with open(CA_BUNDLE) as original, open(os.path.join(folder, "ca.pem")) as ca, \
            open(bundle, "w") as f:
        f.write(original.read() + "\n" + ca.read())
    run("mount", "--bind", hosts, "/etc/hosts")
    run("mount", "--bind", bundle, CA_BUNDLE)


def remove_trust():
    for path in (CA_BUNDLE, "/etc/hosts"):
        subprocess.run(["umount", path], check=False, stderr=subprocess.DEVNULL)


def start_nginx(folder, service_port, ports):
    """nginx with one TLS server per entry of `ports` (certificate name: port)."""
    servers = ""
    for name, port in ports.items():
        servers += f"""
    server {{
        listen 127.0.0.1:{port} ssl;
        server_name {NAME};
        ssl_certificate {folder}/{name}.pem;
        ssl_certificate_key {folder}/{name}.key;
        ssl_protocols TLSv1.2 TLSv1.3;
        access_log {folder}/access-{name}.log skyloom;
        location / {{
            proxy_pass http://service;
            proxy_http_version 1.1;
            proxy_set_header Connection "";
            proxy_set_header Host $host;
        }}
    }}
"""
    conf = os.path.join(folder, "nginx.conf")
    with open(conf, "w") as f:
        f.write(f"""user root;
worker_processes 1;
pid {folder}/nginx.pid;
error_log {folder}/error.log info;
events {{ worker_connections 64; }}
http {{
    # What a production front end does with idle clients and long-lived connections.
    keepalive_timeout 75s;
    keepalive_requests 1000;
    client_body_timeout 60s;
    send_timeout 60s;
    client_body_temp_path {folder}/body;
    proxy_temp_path {folder}/proxy;
    log_format skyloom '$request $status';
    upstream service {{
        server 127.0.0.1:{service_port};
        keepalive 8;
    }}
{servers}
}}
""")
    process = subprocess.Popen(["nginx", "-c", conf, "-p", folder, "-g", "daemon off;"],
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    time.sleep(1.0)
    if process.poll() is not None:
        raise Failure("nginx did not start: " + process.stderr.read().decode(errors="replace"))
    return process


def access_log(folder, name):
    path = os.path.join(folder, f"access-{name}.log")
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return [line for line in f.read().splitlines() if line]


def closed_before_any_request(folder, port):
    """nginx's own record that a client of that server hung up before sending a request."""
    with open(os.path.join(folder, "error.log")) as f:
        return any(re.search(r"client closed connection while (waiting for request|SSL handshaking)"
                             r".*server: 127\.0\.0\.1:" + str(port) + r"\b", line)
                   for line in f)
