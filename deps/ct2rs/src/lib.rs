// Empty: this crate exists only so cargo fetches the pinned ct2rs source.
