"""The kelmo-server commands' tests: every board they see is checked against the rules model
of kelmo_testing, followed from the deal."""
