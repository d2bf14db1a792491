#!/usr/bin/python3
"""An SMTP server for the e-mail sender's tests, on loopback.

Serves plain SMTP, STARTTLS or TLS from the first byte (--mode), offers AUTH
PLAIN and LOGIN for one account (--user/--password) or no AUTH at all, and
refuses the steps named by --refuse (ehlo, helo, auth, mail, rcpt, data)
with a 5xx reply. Prints the port it listens on, then writes one JSON line per
received message to --out: the envelope, the session's login and TLS state,
and the message as Python's email package reads it back.
"""
import argparse
import asyncio
import email
import email.policy
import json
import ssl
import sys

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--mode", choices=["plain", "starttls", "tls"], default="plain")
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--user")
    p.add_argument("--password")
    p.add_argument("--refuse", action="append", default=[])
    p.add_argument("--out", required=True)
    a = p.parse_args()

    refuse = set(a.refuse)

    def record(obj):
        with open(a.out, "a", encoding="utf-8") as f:
            f.write(json.dumps(obj, ensure_ascii=False) + "\n")

    class Handler:
        async def handle_EHLO(self, server, session, envelope, hostname, responses):
            if "ehlo" in refuse:
                return ["502 5.5.1 EHLO refused"]
            session.host_name = hostname
            if a.user is None:
                responses = [r for r in responses if not r.startswith("250-AUTH")]
            return responses

        async def handle_HELO(self, server, session, envelope, hostname):
            if "helo" in refuse:
                return "502 5.5.1 HELO refused"
            session.host_name = hostname
            return "250 " + server.hostname

        async def handle_MAIL(self, server, session, envelope, address, options):
            if "mail" in refuse:
                return "550 5.7.1 Sender refused"
            envelope.mail_from = address
            envelope.mail_options.extend(options)
            return "250 OK"

        async def handle_RCPT(self, server, session, envelope, address, options):
            if "rcpt" in refuse:
                return "550 5.1.1 Recipient refused"
            envelope.rcpt_tos.append(address)
            return "250 OK"

        async def handle_DATA(self, server, session, envelope):
            if "data" in refuse or not envelope.rcpt_tos:
                return "554 5.5.1 No valid recipients"
            msg = email.message_from_bytes(envelope.original_content, policy=email.policy.default)
            body = msg.get_body(preferencelist=("plain",))
            record({
                "mail_from": envelope.mail_from,
                "mail_options": envelope.mail_options,
                "rcpt_tos": envelope.rcpt_tos,
                "login": getattr(session, "test_login", None),
                "tls": (session.ssl is not None
                        or server.transport.get_extra_info("ssl_object") is not None),
                "from": str(msg["From"]),
                "to": str(msg["To"]),
                "subject": str(msg["Subject"]),
                "content_type": msg.get_content_type(),
                "part_type": body.get_content_type() if body else None,
                "part_encoding": body["Content-Transfer-Encoding"] if body else None,
                "body": body.get_content() if body else None,
                "size": len(envelope.original_content),
            })
            return "250 OK queued"

    def authenticator(server, session, envelope, mechanism, auth_data):
        ok = ("auth" not in refuse and isinstance(auth_data, LoginPassword)
              and auth_data.login == (a.user or "").encode()
              and auth_data.password == (a.password or "").encode())
        if ok:
            session.test_login = auth_data.login.decode()
        return AuthResult(success=ok, handled=False)

    tls = None
    if a.mode != "plain":
        tls = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        tls.load_cert_chain(a.cert, a.key)

    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)

    def factory():
        return SMTP(Handler(), hostname="fake.smtp.test", loop=loop,
                    tls_context=tls if a.mode == "starttls" else None,
                    authenticator=authenticator, auth_require_tls=False)

    server = loop.run_until_complete(
        loop.create_server(factory, a.host, 0, ssl=tls if a.mode == "tls" else None))
    print(server.sockets[0].getsockname()[1], flush=True)
    loop.run_forever()


if __name__ == "__main__":
    sys.exit(main())
