"""The package's exception."""


class Error(OSError):
    """A failure reported by the NQX libraries.

    ``code`` is the library's error code (also ``errno``), ``strerror`` the
    failing call and the code's text, and ``stack`` the library's error stack
    as it printed it when the call failed (the first failure first).
    """

    def __init__(self, code, message, stack=""):
        super().__init__(code, message)
        self.code = code
        self.stack = stack

    def __reduce__(self):
        return (type(self), (self.code, self.strerror, self.stack))

    def __str__(self):
        text = f"[nqx error {self.code}] {self.strerror}"
        if self.stack:
            text += "\n" + self.stack.rstrip("\n")
        return text
