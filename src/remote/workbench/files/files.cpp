namespace kestovan::remote::workbench::files {}
