"""The model catalogue as Python sees it: the registry, the model table and the README agree."""

from __future__ import annotations

import json
import subprocess
import sys
import pathlib
import re

import numpy as np
import pytest

import tovrin
from tovrin import _native
from tovrin.models import AVAILABLE, MODELS, caller_settings

README = pathlib.Path(__file__).resolve().parents[1] / "README.md"


def test_the_registry_runs_every_model_of_the_catalogue(h5ad):
    path = h5ad(dense=[[5, 1], [0, 3]])
    with pytest.raises(ValueError) as unknown:
        _native._assign_from_h5ad_inmem(path, "no_such_model")
    # The unknown-model message lists the catalogue's names, in its order.
    assert str(unknown.value).endswith("expected one of " + "/".join(MODELS))
    for name, info in MODELS.items():
        params = json.loads(_native._assign_from_h5ad_inmem(path, name)[9])
        # The parameters document is the declared settings with their defaults (32-bit floats widened).
        assert params == dict(info.settings), name


def test_caller_arguments_reach_the_settings_that_declare_them(h5ad):
    path = h5ad(dense=[[5, 1], [0, 3]])
    for name in AVAILABLE:
        params = json.loads(_native._assign_from_h5ad_inmem(path, name, min_confidence=0.25, quantile=0.5)[9])
        for s in MODELS[name].setting_details:
            want = {"min_confidence": 0.25, "quantile": 0.5}.get(s.name, s.default)
            assert params[s.name] == want, (name, s.name)


def test_setting_details():
    for info in MODELS.values():
        assert info.description
        for s in info.setting_details:
            assert s.type in ("u32", "f32") and s.meaning
            assert isinstance(s.default, float if s.type == "f32" else int)
            assert isinstance(s.caller, bool)
    assert MODELS["quantiles"].caller_settings == ("quantile",)
    assert [m for m in MODELS if MODELS[m].two_stage] == ["poisson_gauss", "poisson", "neg_binomial", "binomial"]


def test_every_caller_setting_is_offered(h5ad):
    # A setting the catalogue lets callers give is taken by name by the API, reaches the engine, and is
    # a flag of the command line; a name no model takes is refused as an unknown keyword is.
    path = h5ad(dense=[[5, 1], [0, 3]])
    help_text = subprocess.run([sys.executable, "-m", "tovrin", "assign", "--help"], capture_output=True, text=True,
                               check=True).stdout
    for name, (setting, models) in caller_settings().items():
        # Half the default stays inside a share's or a probability's interval; a count goes up by one.
        value = float(np.float32(setting.default / 2)) if setting.type == "f32" else setting.default + 1
        assert tovrin.assign(path, models[0], **{name: value}).params[name] == value, name
        assert "--" + name.replace("_", "-") in help_text and all(m in help_text for m in models), name
    with pytest.raises(TypeError, match="unexpected setting 'min_confidance'.*did you mean 'min_confidence'"):
        tovrin.assign(path, "poisson", min_confidance=0.9)
    with pytest.raises(TypeError, match="did you mean 'min_umi'"):
        tovrin.assign(path, "umi", min_umis=3)


def test_readme_model_table_matches_the_catalogue():
    text = README.read_text()
    section = text.split("## Models", 1)[1].split("\n## ", 1)[0]
    rows = re.findall(r"^\| `(\w+)` \| ([\w-]+) \|", section, flags=re.M)
    assert sorted(name for name, _ in rows) == sorted(AVAILABLE)
    for name, kind in rows:
        assert (kind == "two-stage") == MODELS[name].two_stage, name


def test_version_is_the_package_version():
    assert _native.__version__ == "v" + tovrin.__version__
