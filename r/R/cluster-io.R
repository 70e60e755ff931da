# Sending a call to one worker of a cluster and reading its answer back,
# for every kind of node the fit runs on. The parallel package's own send
# and receive (the ones behind clusterCall()) are used so that every
# worker's answer can be read before an error is raised (see cluster.R).
#
# They serve snow's nodes as well: parallel's sendData() and recvData()
# have methods for snow's MPI nodes, which hand the message to snow (and so
# to Rmpi), and a socket node of snow::makeSOCKcluster() has the class and
# the connection of parallel's own socket nodes. Every answer, whatever the
# transport, is the same list (type, value, success), so cluster.R reads
# the answers of all of them alike.
node_send <- function(node, fun, args) {
  if (inherits(node, "MPInode")) return(mpi_send_call(node, fun, args))
  send <- utils::getFromNamespace("sendCall", "parallel")
  send(node, fun, args)
}

node_recv <- function(node) {
  recv <- utils::getFromNamespace("recvData", "parallel")
  recv(node)
}

# Rmpi's send of an R object (the one snow's MPI nodes use) runs a full
# garbage collection after every message, about 30 ms in a session holding
# a fit's data: the calls of one iteration go to the workers one after the
# other, so that would be 30 ms per worker per round trip, more than the
# work of a block. The same message (snow's EXEC call, serialised as Rmpi
# serialises it) goes here through Rmpi's send of raw bytes, which the
# worker's receive of an R object reads alike.
mpi_send_call <- function(node, fun, args) {
  msg <- list(type = "EXEC", data = list(fun = fun, args = args, return = TRUE, tag = NULL),
              tag = NULL)
  # (looked up at run time: Rmpi is loaded by snow whenever an MPI node
  # exists, and is no dependency of the package otherwise)
  send <- utils::getFromNamespace("mpi.send", "Rmpi")
  send(x = serialize(msg, NULL), type = 4L, dest = node$rank, tag = node$SENDTAG,
       comm = node$comm)
  invisible()
}
