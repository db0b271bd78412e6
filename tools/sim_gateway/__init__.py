"""A simulated Pelorin gateway for offline work and tests.

It speaks the gateway side of the wire protocol: one WebSocket per client,
JSON text messages, each "graphql" request answered by one
"graphql_response" message with the same request_id. Every request's JWT is
checked (HS256) before anything else is looked at; the GraphQL document is
then really parsed, validated and executed by graphql-core against a small
schema of a simulated system:

    system { serial version name }
    manuallyTriggerScript(input: {action: START|STOP, path}) { script { path status } }
    playSequence(input: {projectPath}) { id projectPath }

Run it with `python -m tools.sim_gateway --help` from the repository root.
The signing secret comes from the environment variable PELORIN_SIM_SECRET
or from a file (--secret-file); there is no built-in one.
"""
