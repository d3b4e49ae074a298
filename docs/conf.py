"""Sphinx settings of the kelmo documentation site (built by scripts/docs)."""

import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE / "_ext"))

project = "kelmo"
author = "the kelmo developers"
copyright = "the kelmo developers"

extensions = [
    "myst_parser",
    "autoapi.extension",
    "kelmo_docs",
]

# The reference pages that sphinx-autoapi writes are reStructuredText; every other page is Markdown.
source_suffix = {".rst": "restructuredtext", ".md": "markdown"}
root_doc = "index"
exclude_patterns = ["_build", "README.md"]

# Headings become anchors, so a link to "page.md#a-heading" that names no heading is a warning,
# and the build's -W makes it an error.
myst_heading_anchors = 3
myst_enable_extensions = ["colon_fence"]
nitpicky = True

# The module's reference is read from its type stubs, where its documentation lives: the
# compiled classes themselves show only their signatures.
autoapi_type = "python"
autoapi_dirs = [str(HERE.parent / "stubs")]
autoapi_file_patterns = ["*.pyi"]
autoapi_root = "reference"
autoapi_add_toctree_entry = False
autoapi_keep_files = False
autoapi_options = ["members", "undoc-members", "special-members", "show-module-summary"]
autoapi_member_order = "bysource"

html_theme = "furo"
html_title = "kelmo"
# Nothing of a page comes from elsewhere: no web fonts, no scripts from a CDN, no search index
# fetched from a service.
html_theme_options = {"top_of_page_buttons": []}
html_static_path = ["_static"]
html_css_files = ["kelmo.css"]
html_show_sourcelink = False

# Messages and options are shown as the programs write them: straight quotes, no typography.
smartquotes = False
# The stubs' docstrings mark names and values with single backticks: shown as code.
default_role = "literal"
