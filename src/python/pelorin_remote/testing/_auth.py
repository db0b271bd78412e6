"""Checks the JWT that travels in every request.

Only HS256 is accepted, with the secret and the claims the gateway was
started with. A rejection is a short reason for the client; it never
contains the token itself.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Sequence

import jwt

# RFC 7518, section 3.2: an HS256 key must be at least as long as the hash.
MIN_SECRET_BYTES = 32


class InsecureSecret(ValueError):
    pass


@dataclass(frozen=True)
class TokenPolicy:
    secret: bytes
    audience: str | None = None
    issuer: str | None = None
    required_claims: Sequence[str] = ("exp",)
    leeway_seconds: float = 0.0

    def __post_init__(self) -> None:
        if len(self.secret) < MIN_SECRET_BYTES:
            raise InsecureSecret(
                f"the signing secret is {len(self.secret)} bytes long; "
                f"HS256 needs at least {MIN_SECRET_BYTES} (RFC 7518, section 3.2)"
            )

    def rejection(self, token: object) -> str | None:
        """None when the token is acceptable, else why it is not."""
        if not isinstance(token, str) or not token:
            return "missing token"
        try:
            jwt.decode(
                token,
                self.secret,
                algorithms=["HS256"],
                audience=self.audience,
                issuer=self.issuer,
                leeway=self.leeway_seconds,
                options={"require": list(self.required_claims)},
            )
        except jwt.InvalidTokenError as error:
            return str(error) or type(error).__name__
        return None
