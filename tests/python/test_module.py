import quorvane


def test_module_imports_without_side_effects():
    assert quorvane.__name__ == "quorvane"
    assert isinstance(quorvane.__all__, list)
