"""The TLS listener: when it speaks TLS, with which certificate, and with whom."""

import http.client
import os
import pty
import select
import socket
import ssl
import subprocess

import pytest

from support import certificates
from support.clients import ask, connect, exchange, read_to_end, reset, tls_context
from support.destinations import Destination, answer_bytes, answering
from support.scratch_root import PAIRING_KEY
from support.tls_records import TlsRecords

KEY = {"PairingKey": PAIRING_KEY}
INCONSISTENT = "Failed in checking consistency of the private key."


def s_client(port, *options):
    """What `openssl s_client` says about a connection that it ends at once."""
    result = subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{port}", *options],
                            input=b"", capture_output=True, timeout=30, check=False)
    return result.returncode, (result.stdout + result.stderr).decode(errors="replace")


def common_name(port):
    status, text = s_client(port)
    assert status == 0, text
    return next(line.partition("CN = ")[2] for line in text.splitlines()
                if line.startswith("subject="))


def assert_served_without_tls(root):
    """Plain HTTP on the TLS port; the key is still asked for."""
    answer = ask(root.https_port, "GET", "/api/x", headers=KEY)
    assert answer.status == 200
    answer = ask(root.https_port, "GET", "/api/version")
    assert (answer.status, answer.reason) == (417, "Pairing key not as expected")


def unusable_certificate_lines(daemon, mark):
    return [message for message in daemon.messages(mark)
            if message[1].startswith(("Failed in ", "Certificate files "))]


def missing_line(root):
    return ("DEBUG",
            f"Certificate files {root.certificate} and {root.key} do not exist")


def loaded_line(root):
    return ("DEBUG",
            f"Certificate files {root.certificate} and {root.key} are loaded successfully")


@pytest.mark.parametrize("options, version", [(["-tls1_2"], "TLSv1.2"), (["-tls1_3"], "TLSv1.3"),
                                              ([], "TLSv1.3")])
def test_tls_1_2_and_1_3_are_spoken(root, daemon, options, version):
    status, text = s_client(root.https_port, *options)
    assert status == 0, text
    assert f"New, {version}, Cipher is " in text


@pytest.mark.parametrize("version", ["-tls1", "-tls1_1"])
def test_older_versions_are_refused(root, daemon, version):
    # At the lowest security level the client itself has nothing against them.
    status, text = s_client(root.https_port, version, "-cipher", "DEFAULT@SECLEVEL=0")
    assert status != 0
    assert "alert protocol version" in text
    assert "Cipher is (NONE)" in text
    # Only that client is turned away.
    assert ask(root.https_port, "GET", "/", tls=True).status == 404


@pytest.mark.parametrize("version", ["-tls1_2", "-tls1_3"])
def test_the_key_exchange_uses_p_256(root, daemon, version):
    status, text = s_client(root.https_port, version, "-groups", "X25519:P-384:P-256")
    assert status == 0, text
    assert "Server Temp Key: ECDH, prime256v1, 256 bits" in text


@pytest.mark.parametrize("version", ["-tls1_2", "-tls1_3"])
def test_a_client_without_p_256_is_turned_away(root, daemon, version):
    status, text = s_client(root.https_port, version, "-groups", "X25519:P-384")
    assert status != 0, text
    assert "Cipher is (NONE)" in text


def test_the_certificate_stands_up_to_a_strict_client(root, daemon, sdk_host):
    context = ssl.create_default_context(cafile=root.certificate)
    connection = http.client.HTTPSConnection("127.0.0.1", root.https_port, context=context,
                                             timeout=30)
    connection.request("GET", "/api/x", headers=KEY)
    assert connection.getresponse().status == 200
    connection.close()


def test_the_whole_chain_is_sent(root, make_daemon):
    certificates.make_issued_pair(root.certificate, root.key, root.agent_directory)
    make_daemon().start()
    _, text = s_client(root.https_port, "-showcerts", "-CAfile",
                       str(root.agent_directory / "authority.crt"))
    assert text.count("-----BEGIN CERTIFICATE-----") >= 2
    assert "s:CN = leaf" in text
    assert "s:CN = authority" in text
    assert "Verify return code: 0 (ok)" in text


def test_an_rsa_certificate_works_as_well(root, make_daemon):
    certificates.make_pair(root.certificate, root.key, kind="RSA")
    make_daemon().start()
    assert ask(root.https_port, "GET", "/", tls=True).status == 404


@pytest.mark.parametrize("missing", [["certificate"], ["key"], ["certificate", "key"]])
def test_without_its_files_the_listener_speaks_plain_http(root, make_daemon, sdk_host, missing):
    for name in missing:
        getattr(root, name).unlink()
    daemon = make_daemon().start()
    mark = daemon.mark()
    assert_served_without_tls(root)
    # One line a connection.
    assert unusable_certificate_lines(daemon, mark) == [missing_line(root)] * 2


def test_files_that_come_later_are_taken_up_without_a_restart(root, make_daemon, sdk_host):
    root.certificate.unlink()
    root.key.unlink()
    daemon = make_daemon().start()
    assert_served_without_tls(root)
    certificates.make_pair(root.certificate, root.key, name="later")
    mark = daemon.mark()
    assert common_name(root.https_port) == "later"
    assert ask(root.https_port, "GET", "/api/x", headers=KEY, tls=True).status == 200
    assert unusable_certificate_lines(daemon, mark) == [loaded_line(root)]
    # From now on it is TLS or nothing.
    assert b"HTTP/1.1 200" not in exchange(
        root.https_port,
        f"GET /api/x HTTP/1.1\r\nHost: x\r\nPairingKey: {PAIRING_KEY}\r\n\r\n".encode())


def test_files_that_are_replaced_or_removed_after_loading_do_not_matter(root, daemon):
    mark = daemon.mark()
    assert common_name(root.https_port) == "tavlo"
    certificates.make_pair(root.certificate, root.key, name="replaced")
    assert common_name(root.https_port) == "tavlo"
    root.key.write_text("broken")
    assert common_name(root.https_port) == "tavlo"
    root.certificate.unlink()
    root.key.unlink()
    assert common_name(root.https_port) == "tavlo"
    assert unusable_certificate_lines(daemon, mark) == [loaded_line(root)]


def test_a_restart_takes_up_replaced_files(root, make_daemon):
    first = make_daemon().start()
    assert common_name(root.https_port) == "tavlo"
    first.stop()
    first.log.unlink()  # else it says that the next one has started
    certificates.make_pair(root.certificate, root.key, name="replaced")
    make_daemon().start()
    assert common_name(root.https_port) == "replaced"


def make_useless(root, how):
    """Returns the error that follows."""
    other_key = root.agent_directory / "other.key"
    other_certificate = root.agent_directory / "other.crt"
    if how == "key of another pair":
        certificates.make_pair(other_certificate, other_key)
        other_key.replace(root.key)
        return INCONSISTENT
    if how == "key of another type":
        certificates.make_pair(other_certificate, other_key, kind="RSA")
        other_key.replace(root.key)
        return INCONSISTENT
    if how == "certificate of another type":
        certificates.make_pair(other_certificate, other_key, kind="RSA")
        other_certificate.replace(root.certificate)
        return INCONSISTENT
    if how == "broken key":
        root.key.write_text("-----BEGIN PRIVATE KEY-----\nbroken\n-----END PRIVATE KEY-----\n")
        return f"Failed in loading private key file: {root.key}"
    if how == "empty key":
        root.key.write_text("")
        return f"Failed in loading private key file: {root.key}"
    if how == "directory for a key":
        root.key.unlink()
        root.key.mkdir()
        return f"Failed in loading private key file: {root.key}"
    if how == "encrypted key":
        certificates.encrypt_key(root.key, "pass phrase")
        return f"Failed in loading private key file: {root.key}"
    if how == "broken certificate":
        root.certificate.write_text("broken")
        return f"Failed in loading certificate chain file: {root.certificate}"
    if how == "broken chain":
        with open(root.certificate, "a", encoding="ascii") as certificate:
            certificate.write("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n")
        return f"Failed in loading certificate chain file: {root.certificate}"
    raise ValueError(how)


@pytest.mark.parametrize("how", ["key of another pair", "key of another type",
                                 "certificate of another type", "broken key", "empty key",
                                 "directory for a key", "encrypted key", "broken certificate",
                                 "broken chain"])
def test_unusable_files_are_reported_at_each_connection_until_they_are_mended(
        root, make_daemon, sdk_host, how):
    good = root.certificate.read_bytes(), root.key.read_bytes()
    error = make_useless(root, how)
    daemon = make_daemon().start()
    mark = daemon.mark()
    assert_served_without_tls(root)
    status, _ = s_client(root.https_port)
    assert status != 0
    assert unusable_certificate_lines(daemon, mark) == [("ERROR", error)] * 3
    if root.key.is_dir():
        root.key.rmdir()
    root.certificate.write_bytes(good[0])
    root.key.write_bytes(good[1])
    mark = daemon.mark()
    assert ask(root.https_port, "GET", "/api/x", headers=KEY, tls=True).status == 200
    assert unusable_certificate_lines(daemon, mark) == [loaded_line(root)]


def test_nobody_is_asked_for_a_pass_phrase(root, make_daemon, sdk_host):
    certificates.encrypt_key(root.key, "pass phrase")
    terminal, daemon_side = pty.openpty()
    # setsid --ctty makes it the daemon's own terminal, which OpenSSL would open by itself.
    daemon = make_daemon(prefix=["setsid", "--ctty"])
    daemon.start(stdin=daemon_side)
    os.close(daemon_side)
    mark = daemon.mark()
    assert_served_without_tls(root)
    assert unusable_certificate_lines(daemon, mark) == [
        ("ERROR", f"Failed in loading private key file: {root.key}")] * 2
    readable, _, _ = select.select([terminal], [], [], 0)
    assert readable == [], os.read(terminal, 4096)
    daemon.stop()
    os.close(terminal)


def test_a_failed_handshake_leaves_the_listener_as_it_was(root, daemon, sdk_host):
    assert ask(root.https_port, "GET", "/api/x", headers=KEY, tls=True).status == 200
    daemon.wait_for_no_clients()
    before = daemon.descriptors()
    for rubbish in (b"GET /api/x HTTP/1.1\r\n\r\n", b"\x16\x03\x01\x00\x05\x01\x00\x00\x01\x00",
                    b"\x16\x03\x01\xff\xff" + b"x" * 70000, b"\x00" * 100, b""):
        for _ in range(20):
            assert b"HTTP/1.1 200" not in exchange(root.https_port, rubbish)
    daemon.wait_for_no_clients()
    assert daemon.descriptors() == before
    assert ask(root.https_port, "GET", "/api/x", headers=KEY, tls=True).status == 200


def application_records(root, request):
    """The lengths of the TLS records that the answer to `request` comes in, and the answer."""
    context = tls_context()
    context.maximum_version = ssl.TLSVersion.TLSv1_2  # 1.3 sends its session tickets in such records
    with connect(root.https_port) as connection:
        tls = TlsRecords(connection, context)
        connection.sendall(tls.seal(request))
        answer = tls.read_to_end()
    lengths = []
    received = tls.received
    while received:
        length = int.from_bytes(received[3:5], "big")
        if received[0] == 23:
            lengths.append(length)
        received = received[5 + length:]
    return lengths, answer


@pytest.mark.parametrize("size, records", [(200, 1), (65536, 5)])
def test_an_answer_comes_in_as_few_tls_records_as_it_can(root, daemon, size, records):
    request = (f"GET /api/x HTTP/1.1\r\nHost: x\r\nConnection: close\r\nPairingKey: {PAIRING_KEY}"
               "\r\n\r\n").encode()
    with Destination(root.destination_port, answering(answer_bytes(b"x" * size))):
        lengths, answer = application_records(root, request)
    assert answer.endswith(b"\r\n\r\n" + b"x" * size)
    assert len(lengths) == records, lengths


CONTINUED = [("GET", "/api/mac", 200), ("POST", "/api/mac", 405), ("POST", "/elsewhere", 404),
             ("POST", "/api/x", 417), ("PATCH", "/api/1/router-ref", 200)]


def continued(method, uri, status):
    """The head and the body of a request that wants to be told to continue."""
    key = "guessed" if status == 417 else PAIRING_KEY
    return (f"{method} {uri} HTTP/1.1\r\nHost: x\r\nPairingKey: {key}\r\nConnection: close\r\n"
            "Expect: 100-continue\r\nContent-Length: 4\r\n\r\n").encode(), b"body"


@pytest.mark.parametrize("method, uri, status", CONTINUED)
def test_an_answer_behind_100_continue_is_not_lost(root, daemon, sdk_host, method, uri, status):
    for _ in range(5):
        with connect(root.https_port) as connection:
            tls = TlsRecords(connection)
            connection.sendall(tls.seal(*continued(method, uri, status)))
            answer = tls.read_to_end()
        assert answer.startswith(b"HTTP/1.1 100 Continue\r\n\r\n")
        assert answer.count(b"HTTP/1.1 ") == 2 and f"HTTP/1.1 {status} ".encode() in answer


def test_clients_that_vanish_behind_100_continue_do_no_harm(root, daemon, sdk_host):
    for count in range(100):
        connection = connect(root.https_port)
        tls = TlsRecords(connection)
        connection.sendall(tls.seal(*continued(*CONTINUED[count % len(CONTINUED)])))
        reset(connection)
    daemon.wait_for_no_clients()
    assert ask(root.https_port, "GET", "/api/x", headers=KEY, tls=True).status == 200


@pytest.mark.parametrize("uri, size", [("/api/mac", None), ("/api/x", 200), ("/api/x", 3500000)])
def test_a_client_that_says_that_it_has_sent_its_last_gets_its_answer(root, daemon, uri, size):
    request = (f"GET {uri} HTTP/1.1\r\nHost: x\r\nPairingKey: {PAIRING_KEY}\r\n\r\n").encode()
    with Destination(root.destination_port, answering(answer_bytes(b"x" * (size or 0)))):
        with connect(root.https_port) as connection:
            tls = TlsRecords(connection)
            connection.sendall(tls.seal(request) + tls.seal_end())
            connection.shutdown(socket.SHUT_WR)
            sent = len(read_to_end(connection))
    # Python's TLS gives nothing out any more; the session's tickets alone would be some 500 bytes.
    assert sent > (size or 600)
